#include "qarn/config_mask.h"

#include "qarn/log/log_secrets.h"

#include <json-c/json_object.h>
#include <json-c/linkhash.h>

#include <algorithm>
#include <array>
#include <string>

namespace qarn {
namespace {

constexpr std::array<std::string_view, 3> CREDENTIAL_KEYS = {"vendor_secret", "soft_pair_key", "qarn_password"};

bool is_nonempty_text(json_object *value)
{
	return json_object_is_type(value, json_type_string) && json_object_get_string_len(value) > 0;
}

void mask_object(json_object *object, std::string_view parent)
{
	json_object_object_foreach(object, key, value)
	{
		if (json_object_is_type(value, json_type_object)) {
			mask_object(value, key);
		} else if (is_nonempty_text(value) && is_credential_setting(parent, key)) {
			json_object_set_string_len(value, CONFIG_MASK.data(), static_cast<int>(CONFIG_MASK.size()));
		} else if (is_nonempty_text(value) && parent.empty() && std::string_view(key) == "proxy_server") {
			const std::string masked = mask_url_password(json_object_get_string(value));
			json_object_set_string_len(value, masked.data(), static_cast<int>(masked.size()));
		}
	}
}

} // namespace

bool is_credential_setting(std::string_view parent, std::string_view key)
{
	for (const std::string_view listed : CREDENTIAL_KEYS)
		if (key == listed)
			return true;
	return (parent == "exception_handler" && key == "sentry_dsn") || is_secret_key(key);
}

bool is_credential_path(std::string_view dotted)
{
	const size_t dot = dotted.rfind('.');
	if (dot == std::string_view::npos)
		return is_credential_setting({}, dotted);
	const std::string_view parent = dotted.substr(0, dot);
	const size_t before = parent.rfind('.');
	return is_credential_setting(before == std::string_view::npos ? parent : parent.substr(before + 1),
				     dotted.substr(dot + 1));
}

void mask_config_credentials(json_object *dump)
{
	if (dump == nullptr || !json_object_is_type(dump, json_type_object))
		return;
	json_object_object_foreach(dump, level, settings)
	{
		(void)level;
		if (json_object_is_type(settings, json_type_object))
			mask_object(settings, {});
	}
}

// Split as http::url reads a proxy URL: the scheme up to "://", then the
// authority up to the first "?" or "/", the user part before its last "@"
// (an "@" inside the password stays in it), the password after the user
// part's first ":".
std::string mask_url_password(std::string_view url)
{
	const size_t scheme_end = url.find("://");
	const size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
	size_t end = url.find('?', start);
	end = std::min(end, url.find('/', start));
	const std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
	const size_t at = authority.rfind('@');
	if (at == std::string_view::npos)
		return std::string(url);
	const size_t colon = authority.substr(0, at).find(':');
	if (colon == std::string_view::npos || colon + 1 == at)
		return std::string(url);
	std::string out(url.substr(0, start + colon + 1));
	out += CONFIG_MASK;
	out += url.substr(start + at);
	return out;
}

} // namespace qarn
