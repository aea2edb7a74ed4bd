/*
 * Turns libcurl's C results into owned C++ values: set-up failures become exceptions, while a
 * header or address part that cannot be had comes back empty.
 */
#include "libcurl/curl.h"

#include <new>
#include <stdexcept>

namespace reelkite {

void check(CURLcode rc, const char* what) {
  if (rc != CURLE_OK) throw std::runtime_error(std::string{what} + ": " + curl_easy_strerror(rc));
}

void check(CURLSHcode rc, const char* what) {
  if (rc != CURLSHE_OK) throw std::runtime_error(std::string{what} + ": " + curl_share_strerror(rc));
}

curlEasy newEasy() {
  curlEasy h{curl_easy_init()};
  if (!h) throw std::bad_alloc();
  return h;
}

curlList makeList(const std::vector<std::string>& lines) {
  curlList list;
  for (const std::string& line : lines) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    // A failed append leaves the old list whole and still owned, so the throw frees it.
    if (!grown) throw std::bad_alloc();
    (void)list.release();  // now the head of `grown`
    // From the second line on grown equals the old head, so without the release this reset would
    // free the list it keeps.
    list.reset(grown);
  }
  return list;
}

std::string headerValue(CURL* h, const char* name) {
  curl_header* header = nullptr;
  if (curl_easy_header(h, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || !header || !header->value) return {};
  std::string_view value{header->value};
  constexpr std::string_view blank = " \t\r\n\v\f";
  const std::size_t first = value.find_first_not_of(blank);
  if (first == std::string_view::npos) return {};
  // For " 42\r" first is 1 and the last kept index 2, giving length 2: "42".
  return std::string{value.substr(first, value.find_last_not_of(blank) - first + 1)};
}

std::string describeFailure(std::string_view address, CURLcode rc, const char* errorBuffer) {
  std::string reason = errorBuffer && *errorBuffer ? errorBuffer : curl_easy_strerror(rc);
  return "Get \"" + std::string{address} + "\": " + reason;
}

std::optional<std::string> urlPart(CURLU* url, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
  // Owned before the copy, so libcurl's text is freed even if building the string throws.
  const curlText owned{raw};
  return std::string{raw};
}

}  // namespace reelkite
