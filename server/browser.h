#pragma once

#include <string>

namespace reelkite {

/// Starts the system's handler for the address without waiting for it; any
/// failure to start it is ignored.
void openBrowser(const std::string& address);

}  // namespace reelkite
