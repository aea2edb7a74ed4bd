// Read by the layer check's test, never compiled: a file of resolve/ that
// includes the relay, a layer above it.
#include <string>

#include "http/text.h"
#include "relay/relay.h"
#include "libcurl/curl.h"
