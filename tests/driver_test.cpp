// The thread that drives the service client's transfers: each caller gets
// its transfer's end, and none is left waiting when the driver goes.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "libcurl/driver.h"
#include "tests/fake/fake_service.h"
#include "tests/support/wait.h"

namespace reelkite {
namespace {

using namespace std::chrono_literals;

// A loopback port whose system completes every connection and whose owner
// never reads or answers: a request to it waits for ever.
class silentServer {
 public:
  silentServer() : Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in here{};
    here.sin_family = AF_INET;
    here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof here;
    if (Fd < 0 || ::bind(Fd, reinterpret_cast<sockaddr*>(&here), length) != 0 || ::listen(Fd, 16) != 0 ||
        ::getsockname(Fd, reinterpret_cast<sockaddr*>(&here), &length) != 0) {
      throw std::runtime_error("silent server: no socket");
    }
    Port = ntohs(here.sin_port);
  }
  ~silentServer() { ::close(Fd); }
  silentServer(const silentServer&) = delete;
  silentServer& operator=(const silentServer&) = delete;

  std::string address() const { return "http://127.0.0.1:" + std::to_string(Port) + "/"; }
  /// Connections made and not accepted (for a listener, Linux reports its
  /// queue as the unacknowledged count).
  unsigned queued() const {
    tcp_info info{};
    socklen_t length = sizeof info;
    return ::getsockopt(Fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 ? info.tcpi_unacked : 0;
  }

 private:
  int Fd;
  std::uint16_t Port = 0;
};

curlEasy transferTo(const std::string& address) {
  curlEasy h = newEasy();
  curl_easy_setopt(h.get(), CURLOPT_URL, address.c_str());
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(
      h.get(), CURLOPT_WRITEFUNCTION,
      +[](char*, std::size_t size, std::size_t count, void*) noexcept { return size * count; });
  return h;
}

TEST(MultiDriver, EachTransferEndsForItsCallerAndNoneOutlivesTheDriver) {
  fake::fakeService fake;  // answers 404 to everything
  const std::string answered = "http://127.0.0.1:" + std::to_string(fake.plainPort()) + "/x";
  const silentServer silent;

  auto driver = std::make_unique<multiDriver>(4);
  // Side by side: the answered ones end while the silent ones still wait.
  std::vector<curlEasy> handles;
  std::vector<std::future<CURLcode>> waiting;
  for (const std::string& address : {answered, silent.address(), answered, silent.address()}) {
    handles.push_back(transferTo(address));
    waiting.push_back(std::async(std::launch::async, [&d = *driver, h = handles.back().get()] { return d.run(h); }));
  }
  // And one nobody waits for, which goes with the driver.
  driver->launch(transferTo(silent.address()), nullptr);
  for (const std::size_t i : {0u, 2u}) {
    ASSERT_EQ(std::future_status::ready, waiting[i].wait_for(60s));
    EXPECT_EQ(CURLE_OK, waiting[i].get());
    long status = 0;
    curl_easy_getinfo(handles[i].get(), CURLINFO_RESPONSE_CODE, &status);
    EXPECT_EQ(404, status);
  }
  // Every silent one is connected, so in the driver's hands, and waits.
  ASSERT_TRUE(testing::waitFor([&] { return silent.queued() == 3; }, 60s));
  EXPECT_EQ(std::future_status::timeout, waiting[1].wait_for(0s));

  driver.reset();
  for (const std::size_t i : {1u, 3u}) {
    ASSERT_EQ(std::future_status::ready, waiting[i].wait_for(60s)) << "a caller was left waiting";
    EXPECT_EQ(CURLE_ABORTED_BY_CALLBACK, waiting[i].get());
  }
}

}  // namespace
}  // namespace reelkite
