#pragma once
// The download relay: one part from the video servers to the browser, as a
// named mp4 attachment.

#include <string>
#include <string_view>
#include <vector>

#include "resolve/service.h"
#include "server/reply.h"

namespace reelkite {

/// True when the host, lower-cased, ends with one of the suffixes.
bool hostAllowed(std::string_view host, const std::vector<std::string>& suffixes);

/// Trimmed, each run of unsafe characters turned into "_", "video.mp4" when blank.
std::string cleanName(std::string_view name);

/// Percent-encoding of a name for the filename* parameter.
std::string encodeName(std::string_view name);

void handleDownload(const apiClient& client, reply& w, const request& req);

}  // namespace reelkite
