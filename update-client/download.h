// Asking an update server for a package and unpacking it as it arrives.
#pragma once

#include "config.h"
#include "http_cache.h"
#include "http_response.h"

#include <memory>
#include <string>

namespace vorn {

// Whether part occurs in text once both are upper-cased.
bool caseInsenstiveContains(const std::string &text, const std::string &part);

// One GET of the URL with the device's headers and certificate; the open
// answer only for status 200 with a Content-Type.
std::unique_ptr<http_response> urlGet(const std::string &url, const HttpCache &cache);

// Fetches the package the URL offers into the work directory: 0, or exit
// code 5, 7, 8 or 20. On 0, etag is the entity tag of the package's answer
// (empty when it had none), for the caller to store once it is installed.
int downloadImage(const Config &config, const std::string &url, HttpCache &cache, std::string &etag);

} // namespace vorn
