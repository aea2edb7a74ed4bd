#pragma once
// Writing one fakeReply to a connection: the wait before it, the head, and
// the body in chunks with pauses and cuts, watching all the while for the
// peer going away.

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <vector>

#include "tests/fake/fake_service.h"

namespace reelkite::fake {

/// The connection a reply goes out on, TLS or plain.
class replyChannel {
 public:
  /// Writes all of buffers; false once the peer has closed or reset.
  virtual bool send(const std::vector<boost::asio::const_buffer>& buffers) = 0;
  /// The TCP socket underneath, watched while the reply waits.
  virtual int socket() const = 0;

 protected:
  ~replyChannel() = default;
};

/// How the connection goes on after a reply.
enum class replyEnd {
  keepOpen,  // written; the connection may carry another request
  close,     // written; close the connection cleanly (no length, or the client asked)
  drop,      // cut short on purpose; drop the connection without a clean close
  peerGone,  // the peer closed or reset before the reply was written out
  stopped,   // the service is shutting down
};

/// Writes reply to request on out. keepAlive says whether the client wants
/// the connection kept; stopping cuts any wait short.
replyEnd writeReply(replyChannel& out, const seenRequest& request, const fakeReply& reply, bool keepAlive,
                    const std::atomic<bool>& stopping);

}  // namespace reelkite::fake
