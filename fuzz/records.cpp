// The service's replies: the envelope read as the client reads it, and the
// view and play-URL records decoded from what it holds. A reply of the
// wrong shape must end in an exception, never in a crash.

#include "fuzz/support.h"
#include "http/text.h"
#include "resolve/formats.h"

namespace {

using nlohmann::json;

// As resolve/service.cpp reads a reply body: invalid bytes replaced, nesting
// bounded, syntax errors thrown.
json parseBody(std::string_view body) {
  const json::parser_callback_t limitDepth = [](int depth, json::parse_event_t, json&) {
    if (depth > 10'000) throw std::runtime_error("nesting too deep");
    return true;
  };
  return json::parse(fuzz::replaceInvalid(body), limitDepth);
}

template <class Record>
void decode(const json& data) {
  Record record;
  try {
    reelkite::decodeInto(data, record);
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  json envelope;
  try {
    envelope = parseBody(fuzz::asText(data, size));
  } catch (const std::exception&) {
    return 0;
  }
  // The records are read from the envelope's "data", and the bare value
  // stands in for data as well.
  const json* const outer = &envelope;
  const json* inner = outer;
  if (envelope.is_object()) {
    if (const auto it = envelope.find("data"); it != envelope.end()) inner = &*it;
  }
  for (const json* value : {inner, outer}) {
    if (value->is_null()) continue;  // null data is never decoded
    decode<reelkite::viewData>(*value);
    decode<reelkite::playData>(*value);
  }
  return 0;
}
