// The JSON writer the replies use: for any text, its output is JSON and
// UTF-8, reads back as the text with each invalid byte turned into U+FFFD,
// and holds nothing a browser could take for markup or a line end.

#include "fuzz/support.h"
#include "http/json.h"

namespace {

using nlohmann::ordered_json;

void checkSafe(const std::string& out) {
  FUZZ_CHECK(out.find_first_of("<>&") == std::string::npos);
  FUZZ_CHECK(out.find("\xE2\x80\xA8") == std::string::npos);
  FUZZ_CHECK(out.find("\xE2\x80\xA9") == std::string::npos);
  FUZZ_CHECK(fuzz::validUtf8(out));
}

ordered_json readBack(const std::string& out) {
  try {
    return ordered_json::parse(out);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "not JSON: %s\n", e.what());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text{fuzz::asText(data, size)};
  const std::string want = fuzz::replaceInvalid(text);

  const std::string out = reelkite::jsonText(text);
  checkSafe(out);
  const ordered_json back = readBack(out);
  FUZZ_CHECK(back.is_string() && back.get<std::string>() == want);

  ordered_json object = ordered_json::object();
  object[text] = text;
  const std::string objectOut = reelkite::jsonText(object);
  checkSafe(objectOut);
  const ordered_json objectBack = readBack(objectOut);
  FUZZ_CHECK(objectBack.is_object() && objectBack.size() == 1);
  FUZZ_CHECK(objectBack.begin().key() == want && objectBack.begin().value() == want);

  // A value of any shape (when the input is JSON, nested a little) comes
  // back equal: numbers, booleans and null are written as they are.
  ordered_json parsed;
  try {
    const ordered_json::parser_callback_t shallow = [](int depth, ordered_json::parse_event_t, ordered_json&) {
      if (depth > 64) throw std::runtime_error("deep");
      return true;
    };
    parsed = ordered_json::parse(text, shallow);
  } catch (const std::exception&) {
    return 0;
  }
  const std::string parsedOut = reelkite::jsonText(parsed);
  checkSafe(parsedOut);
  FUZZ_CHECK(readBack(parsedOut) == parsed);
  return 0;
}
