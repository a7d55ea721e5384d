#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qarn {

class qarn_config;

// The kinds of back-end endpoint. Each can be pointed elsewhere by its own
// setting, the kind's name followed by "_host".
enum host_t : int32_t {
	HOST_API = 1,
	HOST_AUTH = 2,
	HOST_LOG = 3,
	HOST_RADIO = 4,
	HOST_BUILD = 5,
	HOST_CONTENT = 6,
	HOST_BACKOFFICE = 7,
	HOST_BUSINESS = 8,
	HOST_WS = 9,
	HOST_PROMETHEUS = 10,
	HOST_MUSIC_ADMIN = 11,
	HOST_VESK = 12,
	HOST_PLAY_ADMIN = 13,
};

constexpr int32_t HOST_KIND_COUNT = 13;

// Base URLs by kind, slot kind - 1: an HTTPS origin without a trailing slash;
// callers append their own paths.
using host_table = std::array<std::string_view, HOST_KIND_COUNT>;

const host_table &production_hosts() noexcept;
const host_table &staging_hosts() noexcept;
// "api_host", "auth_host", ...
const host_table &host_override_keys() noexcept;

// The table the "environment" setting selects: "production" (also, after a
// WARN record, for any other value) or "staging".
const host_table &get_host_map(const qarn_config &config);

// "localhost", an IPv4 address 127.x.y.z or ::1 (bare or in brackets).
bool is_loopback_host(std::string_view host);

// Whether the value of an endpoint setting (a "<kind>_host" or
// "proxy_server") may be used: an https URL with a host name, a loopback host
// only where a test has installed its certificate authority. The host
// program's own start arguments are taken as they stand.
bool endpoint_override_accepted(const qarn_config &config, const char *key, const std::string &value);

// The connectivity service the proxy check asks: built in, never taken from
// the configuration (a development back end may name its own).
std::string connectivity_service_url();
void set_development_connectivity_url(std::string url);

// The base URL of a back-end service: its "<kind>_host" setting when set,
// else the entry of the selected table. A kind that does not exist is a
// broken invariant.
std::string get_host_url(const qarn_config &config, host_t kind);

} // namespace qarn
