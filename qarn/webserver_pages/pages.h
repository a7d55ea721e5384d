#pragma once

// Binds the HTML pages to their URLs in the web server's table. The pages
// read the modules of peers and, for each request, the display settings
// that settings() returns. Application thread.

#include "qarn/webserver_pages/page_peers.h"

#include <functional>

namespace qarn {

using page_settings_source = std::function<page_settings()>;

void register_pages(const page_peers &peers, page_settings_source settings);

} // namespace qarn
