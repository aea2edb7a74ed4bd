#include "server/index.h"

#include "http/request.h"
#include "page_bytes.h"

namespace reelkite {

std::string_view pageDocument() { return {reinterpret_cast<const char*>(pageBytes), pageBytesSize}; }

void handleIndex(reply& w, const request& req) {
  if (requestPath(req) != "/") return errorReply(w, 404, "404 page not found");
  w.set("Content-Type", "text/html; charset=utf-8");
  // Framed in another site's page, ours would ping and take clicks as itself.
  w.set("Content-Security-Policy", "frame-ancestors 'none'");
  w.set("X-Frame-Options", "DENY");
  w.send(200, pageDocument());
}

}  // namespace reelkite
