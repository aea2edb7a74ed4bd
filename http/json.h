#pragma once
// JSON as the replies carry it.

#include <nlohmann/json.hpp>
#include <string>

namespace reelkite {

/// Compact JSON with <, >, & and U+2028/2029 escaped and every invalid UTF-8
/// byte written as \ufffd.
std::string jsonText(const nlohmann::ordered_json& value);

}  // namespace reelkite
