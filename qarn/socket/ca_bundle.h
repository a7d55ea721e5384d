#pragma once

#include <cstddef>
#include <span>

namespace qarn {

// The built-in trust anchors as PEM text, including the terminating NUL that
// mbedtls' PEM parser expects to be counted.
std::span<const unsigned char> ca_bundle_pem() noexcept;

size_t ca_bundle_certificate_count() noexcept;

} // namespace qarn
