#pragma once
// Serves the built-in page files to the web view under the page's own origin.

#include <webkit2/webkit2.h>

#include "main/config.h"

namespace talvenor {

// Registers the page scheme on the context as secure and CORS-enabled, so the
// page is a secure context with an origin of its own; config outlives the context.
void register_page_scheme(WebKitWebContext* context, const AppConfig& config);

// True for an address of the page's own origin.
bool is_own_page(const char* uri);

} // namespace talvenor
