#pragma once
// The download relay: one part from the video servers to the browser, as a
// named mp4 attachment.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/reply.h"
#include "libcurl/curl.h"
#include "relay/downloads.h"
#include "relay/settings.h"
#include "resolve/service.h"

namespace reelkite {

/// The address parsed once, when it is https on an allowed host; null
/// otherwise. The transfer is handed this same parse, so the host tested is
/// the host connected to.
curlUrl allowedAddress(std::string_view address, const std::vector<std::string>& suffixes);

/// True when the host, lower-cased, ends with one of the suffixes.
bool hostAllowed(std::string_view host, const std::vector<std::string>& suffixes);

/// The longest name, in bytes, that goes into the attachment header. Encoded,
/// the header line stays under 8 KiB, the smallest limit common among
/// clients, and far below the 64 KiB a header field can hold at all.
inline constexpr std::size_t nameLimit = 2048;

/// Trimmed, each run of unsafe characters turned into "_", "video.mp4" when
/// blank; a name longer than nameLimit bytes is cut at a character boundary
/// before its ".mp4" ending.
std::string cleanName(std::string_view name);

/// Percent-encoding of a name for the filename* parameter.
std::string encodeName(std::string_view name);

/// Relays the address in the query's "u" as an attachment named by its
/// "name", with the given settings; the relay is counted in downloads from
/// the upstream reply on.
void handleDownload(const apiClient& client, const relaySettings& settings, downloadCounter& downloads, reply& w,
                    const request& req);

}  // namespace reelkite
