#include "qarn/health/crash_dsn.h"

#include "qarn/http/url.h"

#include <algorithm>
#include <cctype>

namespace qarn {
namespace {

bool all_digits(const std::string &text)
{
	return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool is_key(const std::string &text)
{
	return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c); });
}

} // namespace

crash_dsn parse_crash_dsn(std::string_view text)
{
	const http::url url(text);
	crash_dsn dsn;
	if ((url.scheme != "https" && url.scheme != "http") || !is_key(url.username) || url.host.empty() ||
	    !url.query.empty())
		return dsn;
	std::string path = url.path;
	while (!path.empty() && path.back() == '/')
		path.pop_back();
	const size_t last = path.rfind('/');
	if (last == std::string::npos || !all_digits(path.substr(last + 1)))
		return dsn;
	dsn.scheme = url.scheme;
	dsn.public_key = url.username;
	dsn.host = url.host;
	dsn.port = url.port;
	dsn.path_prefix = path.substr(1, last > 0 ? last - 1 : 0);
	dsn.project_id = path.substr(last + 1);
	return dsn;
}

std::string crash_dsn::envelope_url() const
{
	if (!valid())
		return {};
	std::string out = scheme + "://" + host;
	if (port > 0 && port != http::default_port(scheme))
		out += ":" + std::to_string(port);
	if (!path_prefix.empty())
		out += "/" + path_prefix;
	return out + "/api/" + project_id + "/envelope/";
}

std::string crash_dsn::auth_header() const
{
	if (!valid())
		return {};
	return "Sentry sentry_version=7, sentry_client=vantrel-corvo/1.0, sentry_key=" + public_key;
}

} // namespace qarn
