/*
 * Works out what a reply puts on the wire and hands out its bytes. plan() settles status, length
 * and headers once, from the request and the reply; slice() then gives buffers for any stretch of
 * that body. GeneratedFrom tells the two kinds of body apart: when it is set the bytes come from a
 * shared pattern table, otherwise from Text. The buffers point into that storage without copying,
 * so a replyBody must outlive the sending of its Text.
 */
#include "tests/fake/reply_body.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string_view>

namespace reelkite::fake {
namespace {

// generatedByte(i) repeats with this period: 131 * 251 * 256 is a multiple of
// 256, and i / 251 grows by 256 over it.
constexpr std::size_t patternPeriod = 251 * 256;

/// Two periods of the generated body, so that any offset starts a run of at
/// least one full period. Never destroyed: a connection's thread may still be
/// sending from it while its process exits.
const std::vector<unsigned char>& patternTable() {
  // The first caller builds the table, and the language makes other threads wait until it is
  // ready.
  static const auto* const table = [] {
    auto* bytes = new std::vector<unsigned char>(2 * patternPeriod);
    for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = generatedByte(i);
    return bytes;
  }();
  return *table;
}

struct byteRange {
  std::uint64_t First = 0;
  std::optional<std::uint64_t> Last;
};

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Accepts plain digits over the whole text. Empty text, a sign, trailing characters as in "12x"
// and values beyond 64 bits all give nullopt.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

/// "bytes=a-" or "bytes=a-b"; anything else (suffix or multiple ranges
/// included) is not a range this fake serves, so the whole body goes out.
std::optional<byteRange> parseRange(std::string_view header) {
  constexpr std::string_view unit = "bytes=";
  header = trimmed(header);
  if (header.substr(0, unit.size()) != unit) return std::nullopt;
  header.remove_prefix(unit.size());
  // Splits at the first dash. "-500" leaves no first number, and "0-1,5-6" leaves "1,5-6", which
  // number() rejects, so both count as no range.
  auto dash = header.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = number(trimmed(header.substr(0, dash)));
  if (!first) return std::nullopt;
  std::string_view lastText = trimmed(header.substr(dash + 1));
  if (lastText.empty()) return byteRange{*first, std::nullopt};
  auto last = number(lastText);
  if (!last || *last < *first) return std::nullopt;
  return byteRange{*first, *last};
}

std::string gzipped(const std::string& text) {
  z_stream zs{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // deflateBound gives the largest possible size, so a single deflate call with Z_FINISH can
  // complete.
  std::string out(deflateBound(&zs, static_cast<uLong>(text.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  // Comes before the check, so that zlib's memory is freed also when this throws.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

std::string rangeText(std::uint64_t first, std::uint64_t last, std::uint64_t size) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
}

}  // namespace

std::string generatedBytes(std::uint64_t from, std::uint64_t count) {
  std::string bytes(count, '\0');
  for (std::uint64_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(generatedByte(from + i));
  return bytes;
}

replyBody replyBody::plan(const seenRequest& request, const fakeReply& reply) {
  replyBody body;
  body.Status = reply.Status;
  if (!reply.GeneratedSize) {
    body.Text = reply.Gzip ? gzipped(reply.Body) : reply.Body;
    // The length after compression, since it counts the bytes actually sent.
    body.Length = body.Text.size();
    if (reply.Gzip) body.Headers.emplace_back("Content-Encoding", "gzip");
    return body;
  }

  const std::uint64_t size = *reply.GeneratedSize;
  // Setting this, even to 0, marks the body as generated for slice().
  body.GeneratedFrom = 0;
  body.Length = size;
  body.Headers.emplace_back("Accept-Ranges", "bytes");
  auto range = parseRange(request.header("range"));
  // A range applies only to a reply that would be 200; another status keeps the whole body.
  if (!range || reply.Status != 200) return body;
  // Also catches every range on an empty body, so size - 1 below cannot wrap around.
  if (range->First >= size) {
    body.Status = 416;
    body.Length = 0;
    body.Headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return body;
  }
  const std::uint64_t last = std::min(range->Last.value_or(size - 1), size - 1);
  body.Status = 206;
  body.GeneratedFrom = range->First;
  // Both ends count: "bytes=199990-" of 200000 gives last 199999 and a length of 10.
  body.Length = last - range->First + 1;
  body.Headers.emplace_back("Content-Range", rangeText(range->First, last, size));
  return body;
}

// Appends to out. The caller must keep at + count within Length, as nothing here checks it.
void replyBody::slice(std::uint64_t at, std::size_t count, std::vector<boost::asio::const_buffer>& out) const {
  if (!GeneratedFrom) {
    out.emplace_back(Text.data() + at, count);
    return;
  }
  const auto& table = patternTable();
  std::uint64_t position = *GeneratedFrom + at;
  while (count > 0) {
    const std::size_t offset = position % patternPeriod;
    // The offset lies in the first period, so a run can cover at least one full period. For
    // position 64000 and count 66001 the first run is 128512 - 64000 = 64512 bytes, and the
    // remaining 1489 start again at offset 0.
    const std::size_t run = std::min(count, table.size() - offset);
    out.emplace_back(table.data() + offset, run);
    position += run;
    count -= run;
  }
}

}  // namespace reelkite::fake
