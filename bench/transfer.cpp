/*
 * Times HTTP/1.1 downloads with libcurl. Each download object owns one easy handle, set up before
 * the clock starts, and its write callback adds to the object's byte count. fetchOne runs one
 * handle to its end; fetchMany drives several from a single thread through a multi handle. Both
 * stop the clock first and then let check turn a curl error, a bad status or a wrong byte count
 * into an exception.
 */
#include "bench/transfer.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace reelkite::bench {

namespace {

using clock_type = std::chrono::steady_clock;

// curl keeps the address of Received and the ConnectTo list, so the object must stay where it is:
// copying is deleted, fetchMany holds each one by pointer, and the list is freed after the handle.
struct download {
  CURL* Handle = curl_easy_init();
  curl_slist* ConnectTo = nullptr;
  std::uint64_t Received = 0;

  explicit download(const target& where) {
    if (!Handle) throw std::bad_alloc();
    for (const std::string& entry : where.ConnectTo) ConnectTo = curl_slist_append(ConnectTo, entry.c_str());
    curl_easy_setopt(Handle, CURLOPT_URL, where.Url.c_str());
    curl_easy_setopt(Handle, CURLOPT_CONNECT_TO, ConnectTo);
    if (!where.CaFile.empty()) curl_easy_setopt(Handle, CURLOPT_CAINFO, where.CaFile.c_str());
    // An empty string turns proxies off, those from environment variables included.
    curl_easy_setopt(Handle, CURLOPT_PROXY, "");
    curl_easy_setopt(Handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(Handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(Handle, CURLOPT_BUFFERSIZE, 128L * 1024);
    curl_easy_setopt(Handle, CURLOPT_WRITEFUNCTION, count);
    curl_easy_setopt(Handle, CURLOPT_WRITEDATA, &Received);
  }
  ~download() {
    curl_easy_cleanup(Handle);
    curl_slist_free_all(ConnectTo);
  }
  download(const download&) = delete;
  download& operator=(const download&) = delete;

  static std::size_t count(char*, std::size_t size, std::size_t n, void* received) noexcept {
    *static_cast<std::uint64_t*>(received) += size * n;
    // Returning any other number would make curl abort the transfer.
    return size * n;
  }

  void check(CURLcode rc, const target& where, std::uint64_t size) const {
    long status = 0;
    curl_easy_getinfo(Handle, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || (status != 200 && status != 206) || Received != size) {
      throw std::runtime_error("download of " + where.Url + " failed: " + curl_easy_strerror(rc) + ", status " +
                               std::to_string(status) + ", " + std::to_string(Received) + " bytes");
    }
  }
};

double since(clock_type::time_point start) { return std::chrono::duration<double>(clock_type::now() - start).count(); }

}  // namespace

double fetchOne(const target& where, std::uint64_t size) {
  download d{where};
  const auto start = clock_type::now();
  const CURLcode rc = curl_easy_perform(d.Handle);
  const double taken = since(start);
  d.check(rc, where, size);
  return taken;
}

double fetchMany(const target& where, int count, std::uint64_t size) {
  std::vector<std::unique_ptr<download>> all;
  CURLM* multi = curl_multi_init();
  for (int i = 0; i < count; ++i) {
    all.push_back(std::make_unique<download>(where));
    curl_multi_add_handle(multi, all.back()->Handle);
  }
  const auto start = clock_type::now();
  int running = count;
  while (running > 0) {
    curl_multi_perform(multi, &running);
    // Sleeps until a socket is ready, for at most one second, instead of spinning.
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  const double taken = since(start);
  std::string failure;
  // running is reused here as the count of messages left. Failures are kept rather than thrown so
  // that the multi handle is cleaned up first; with several, the last one read is reported.
  for (CURLMsg* m; (m = curl_multi_info_read(multi, &running));) {
    if (m->msg != CURLMSG_DONE) continue;
    for (const auto& d : all) {
      if (d->Handle != m->easy_handle) continue;
      try {
        d->check(m->data.result, where, size);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
  }
  for (const auto& d : all) curl_multi_remove_handle(multi, d->Handle);
  curl_multi_cleanup(multi);
  if (!failure.empty()) throw std::runtime_error(failure);
  return taken;
}

}  // namespace reelkite::bench
