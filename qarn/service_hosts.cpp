#include "qarn/service_hosts.h"

#include "qarn/config.h"
#include "qarn/http/url.h"
#include "qarn/log/log.h"
#include "qarn/socket/ssl_context.h"
#include "util/json.h"
#include "util/panic.h"

#include <json-c/json_object.h>

#include <fmt/printf.h>

#include <arpa/inet.h>

#include <cctype>
#include <map>
#include <mutex>
#include <string>

namespace qarn {

// The deployment fills in the real origins of both environments here; until
// it does, the reserved .invalid names make a request fail at name lookup
// rather than reach somebody else's server. Every kind can also be pointed
// elsewhere at run time by its "<kind>_host" setting.

const host_table &production_hosts() noexcept
{
	static constexpr host_table table{
		"https://api.production.invalid",
		"https://auth.production.invalid",
		"https://log.production.invalid",
		"https://radio.production.invalid",
		"https://build.production.invalid",
		"https://content.production.invalid",
		"https://backoffice.production.invalid",
		"https://business.production.invalid",
		"https://ws.production.invalid",
		"https://prometheus.production.invalid",
		"https://music-admin.production.invalid",
		"https://vesk.production.invalid",
		"https://play-admin.production.invalid",
	};
	return table;
}

const host_table &staging_hosts() noexcept
{
	static constexpr host_table table{
		"https://api.staging.invalid",
		"https://auth.staging.invalid",
		"https://log.staging.invalid",
		"https://radio.staging.invalid",
		"https://build.staging.invalid",
		"https://content.staging.invalid",
		"https://backoffice.staging.invalid",
		"https://business.staging.invalid",
		"https://ws.staging.invalid",
		"https://prometheus.staging.invalid",
		"https://music-admin.staging.invalid",
		"https://vesk.staging.invalid",
		"https://play-admin.staging.invalid",
	};
	return table;
}

const host_table &host_override_keys() noexcept
{
	static constexpr host_table table{
		"api_host",     "auth_host",     "log_host",        "radio_host",       "build_host",
		"content_host", "backoffice_host", "business_host", "ws_host",          "prometheus_host",
		"music_admin_host", "vesk_host", "play_admin_host",
	};
	return table;
}

namespace {

// The last override logged per kind, for the life of the process, so that
// each distinct override is logged once.
struct override_log {
	std::mutex mutex;
	std::map<host_t, std::string> logged;
};

override_log &overrides()
{
	static override_log log;
	return log;
}

} // namespace

namespace {

bool is_host_name(std::string_view host)
{
	if (host.empty() || host.front() == '.' || host.front() == '-')
		return false;
	for (const char c : host)
		if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'))
			return false;
	return true;
}

bool given_as_start_argument(const qarn_config &config, const char *key, const std::string &value)
{
	if (!config.level_has_key(config_level::ARGUMENT, key))
		return false;
	const json_ptr level = config.get_level_json(config_level::ARGUMENT);
	json_object *given = json_get_object(level.get(), key);
	return given != nullptr && json_object_is_type(given, json_type_string) && json_object_get_string(given) == value;
}

} // namespace

namespace {

std::mutex development_connectivity_mutex;
std::string development_connectivity;

} // namespace

std::string connectivity_service_url()
{
	const std::lock_guard lock(development_connectivity_mutex);
	return development_connectivity.empty() ? std::string("https://connectivity.production.invalid")
						: development_connectivity;
}

void set_development_connectivity_url(std::string url)
{
	const std::lock_guard lock(development_connectivity_mutex);
	development_connectivity = std::move(url);
}

bool is_loopback_host(std::string_view host)
{
	if (host == "localhost" || host == "::1" || host == "[::1]")
		return true;
	// An address, never a DNS name that merely looks like one:
	// "127.example.net" and "x.localhost" are anyone's to point anywhere.
	const std::string text(host);
	in_addr address{};
	return ::inet_pton(AF_INET, text.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

bool endpoint_override_accepted(const qarn_config &config, const char *key, const std::string &value)
{
	const http::url url(value);
	if (url.scheme == "https" && url.username.empty() && url.password.empty() && is_host_name(url.host) &&
	    (!is_loopback_host(url.host) || has_extra_trusted_pem()))
		return true;
	return given_as_start_argument(config, key, value);
}

const host_table &get_host_map(const qarn_config &config)
{
	const std::string environment = config.get_string("environment", nullptr);
	if (environment == "production")
		return production_hosts();
	if (environment == "staging")
		return staging_hosts();
	if (log_enabled(LOG_CORVO, log_severity::WARN))
		log_builder(LOG_CORVO, log_severity::WARN, QARN_FFL,
			    fmt::sprintf("invalid \"environment\": \"%s\". Fallback to \"environment\": "
					 "\"production\"",
					 environment));
	return production_hosts();
}

std::string get_host_url(const qarn_config &config, host_t kind)
{
	if (kind < 1 || kind > HOST_KIND_COUNT)
		qarn_panic(QARN_FFL, fmt::sprintf("Unknown host kind %d", static_cast<int32_t>(kind)));
	const auto slot = static_cast<size_t>(kind - 1);
	// The keys are literals, so the view ends in a terminator.
	const std::string_view key = host_override_keys()[slot];
	const std::string value = config.get_string(key.data(), nullptr);
	if (value.empty())
		return std::string(get_host_map(config)[slot]);

	bool first_seen = false;
	{
		override_log &log = overrides();
		std::lock_guard lock(log.mutex);
		auto [entry, added] = log.logged.try_emplace(kind, value);
		first_seen = added || entry->second != value;
		entry->second = value;
	}
	// Whoever may change settings at run time must not be able to send the
	// player's traffic, and its token, to a host of their choice in the clear.
	const bool accepted = endpoint_override_accepted(config, key.data(), value);
	if (first_seen && log_enabled(LOG_CORVO, log_severity::WARN))
		log_builder(LOG_CORVO, log_severity::WARN, QARN_FFL,
			    fmt::sprintf(accepted ? "Overriding host URL config value \"%s\": \"%s\""
						  : "Refusing host URL config value \"%s\": \"%s\" (not an https URL "
						    "with a host name)",
					 std::string(key), value));
	return accepted ? value : std::string(get_host_map(config)[slot]);
}

} // namespace qarn
