#pragma once
// The libcurl layer every transfer goes through: owned handles, option
// results that matter, and what a finished transfer tells.

#include <curl/curl.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reelkite {

/// A deleter that hands the pointer to a C library's free function.
template <auto Free>
struct freedBy {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

using curlEasy = std::unique_ptr<CURL, freedBy<curl_easy_cleanup>>;
using curlMulti = std::unique_ptr<CURLM, freedBy<curl_multi_cleanup>>;
using curlShare = std::unique_ptr<CURLSH, freedBy<curl_share_cleanup>>;
using curlList = std::unique_ptr<curl_slist, freedBy<curl_slist_free_all>>;
using curlUrl = std::unique_ptr<CURLU, freedBy<curl_url_cleanup>>;
/// Text libcurl allocated for its caller.
using curlText = std::unique_ptr<char, freedBy<curl_free>>;

/// Runs the work of a callback libcurl calls from C, where no exception may
/// pass: one thrown is kept in `error`, for the caller to rethrow once
/// libcurl has returned, and `failed`, the answer that stops the transfer,
/// is given instead.
template <class Result, class Work>
Result guarded(std::exception_ptr& error, Result failed, Work&& work) noexcept {
  try {
    return work();
  } catch (...) {
    error = std::current_exception();
    return failed;
  }
}

/// Throws std::runtime_error naming what was being set when rc is a failure.
void check(CURLcode rc, const char* what);
void check(CURLSHcode rc, const char* what);

/// A new easy handle; throws std::bad_alloc when libcurl has none.
curlEasy newEasy();

/// A libcurl list of the lines, in order.
curlList makeList(const std::vector<std::string>& lines);

/// The first value of a header of the last reply a handle received, without
/// surrounding white space (libcurl hands back an empty value as "\r");
/// empty when the header is absent.
std::string headerValue(CURL* h, const char* name);

/// What libcurl reported: "Get \"<address>\": <reason>".
std::string describeFailure(std::string_view address, CURLcode rc, const char* errorBuffer);

/// One part of a parsed address (the whole address with CURLUPART_URL).
std::optional<std::string> urlPart(CURLU* url, CURLUPart which);

}  // namespace reelkite
