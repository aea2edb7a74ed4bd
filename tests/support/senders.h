#pragma once
// Who sent a request, as the fields a browser adds tell it: the program's
// own page, the address bar, a download tool, and other sites' pages. They
// are addressed to Host 127.0.0.1:8787 unless they name another, whatever
// port the server listens on: the Host is what an Origin is held against.

#include <string>
#include <utility>
#include <vector>

namespace reelkite::testing {

/// A sender's fields and whether the API routes serve it.
struct sender {
  std::string Name;
  std::vector<std::pair<std::string, std::string>> Headers;
  bool Admitted;

  /// The fields to send: Headers, after Host 127.0.0.1:8787 unless they name one.
  std::vector<std::pair<std::string, std::string>> fields() const {
    std::vector<std::pair<std::string, std::string>> out;
    if (Headers.empty() || Headers.front().first != "Host") out.emplace_back("Host", "127.0.0.1:8787");
    out.insert(out.end(), Headers.begin(), Headers.end());
    return out;
  }
};

/// The senders, one of each kind, those served first.
inline const std::vector<sender>& senders() {
  static const std::vector<sender> rows = {
      {"a download tool: no field", {}, true},
      {"the page", {{"Sec-Fetch-Site", "same-origin"}}, true},
      {"the address bar", {{"Sec-Fetch-Site", "none"}}, true},
      {"the page's own POST", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://127.0.0.1:8787"}}, true},
      {"an older browser: Origin alone", {{"Origin", "http://127.0.0.1:8787"}}, true},
      {"the page by localhost",
       {{"Host", "localhost:8787"}, {"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://localhost:8787"}},
       true},

      {"another site", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"another loopback port", {{"sec-fetch-site", "same-site"}}, false},
      {"another site's CORS request", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://evil.example"}}, false},
      {"a form on an https page", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "null"}}, false},
      {"a value in another case", {{"Sec-Fetch-Site", "Same-Origin"}}, false},
      {"a second, other value", {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"an opaque origin", {{"Origin", "null"}}, false},
      {"another port", {{"Origin", "http://127.0.0.1:8788"}}, false},
      {"another scheme", {{"Origin", "https://127.0.0.1:8787"}}, false},
      {"another loopback name", {{"Origin", "http://localhost:8787"}}, false},
      {"the page's origin but another site",
       {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://127.0.0.1:8787"}},
       false},
      {"same-origin but an opaque origin", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "null"}}, false},
  };
  return rows;
}

}  // namespace reelkite::testing
