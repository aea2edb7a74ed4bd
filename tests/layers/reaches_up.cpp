// Read by the layer check's test, never compiled: a file of resolve/ that
// includes the relay and the program's routes, layers above it, the one
// quoted and the other in angle brackets.
#include <curl/curl.h>
#include <http/json.h>
#include <server/app.h>
#include <string>

#include "http/text.h"
#include "libcurl/curl.h"
#include "relay/relay.h"
