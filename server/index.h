#pragma once

#include <string_view>

#include "http/reply.h"

namespace reelkite {

/// The page document compiled into the program.
std::string_view pageDocument();

/// "/" gets the page; every other path no route names gets 404.
void handleIndex(reply& w, const request& req);

}  // namespace reelkite
