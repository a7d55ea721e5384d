#include "qarn/upgrade/upgrade_requests.h"

#include "qarn/log/json_log.h"
#include "qarn/service_hosts.h"
#include "util/string.h"

#include <absl/strings/ascii.h>
#include <fmt/printf.h>

#include <charconv>
#include <optional>
#include <vector>

namespace qarn {
namespace {

// A number of digits only (no sign, no blanks).
std::optional<uint64_t> read_number(std::string_view text)
{
	uint64_t value = 0;
	const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
	if (text.empty() || error != std::errc() || end != text.data() + text.size())
		return std::nullopt;
	return value;
}

// The build number and the components of the dotted version of a build text.
std::optional<std::vector<uint64_t>> build_order(std::string_view text)
{
	const size_t dash = text.find('-');
	if (dash == std::string_view::npos)
		return std::nullopt;
	std::vector<uint64_t> order;
	const std::optional<uint64_t> number = read_number(text.substr(0, dash));
	if (!number)
		return std::nullopt;
	order.push_back(*number);
	std::string_view version = text.substr(dash + 1);
	version = version.substr(0, version.find('-'));
	for (size_t from = 0;;) {
		const size_t dot = version.find('.', from);
		const std::optional<uint64_t> component = read_number(version.substr(from, dot - from));
		if (!component)
			return std::nullopt;
		order.push_back(*component);
		if (dot == std::string_view::npos)
			return order;
		from = dot + 1;
	}
}

} // namespace

qarn_request_builds::qarn_request_builds(const qarn_config &config, const std::string &device_id,
					 const char *path_format, const std::string &platform)
{
	req.url = http::url(get_host_url(config, HOST_BUILD) + fmt::sprintf(path_format, percent_encode(platform)));
	req.path_pattern = path_format;
	req.host_kind = HOST_BUILD;
	req.send_access_token = AUTH_BEARER_IF_AVAILABLE;
	req.flags &= ~uint32_t{REQUEST_FLAG_GZIP};
	if (!device_id.empty())
		req.flags |= REQUEST_FLAG_DEVICE_KEY;
}

bool qarn_request_builds::was_signed() const
{
	return req.headers.contains("Authorization");
}

upgrade_download::upgrade_download(std::string_view link, size_t limit) : qarn_request(link)
{
	// Only the bytes of a 2xx reply come here; the callback lives in this
	// request, so the request it is handed is this one.
	req.data_callback = [limit](const request_ptr &self, const char *data, size_t size, request_consume_fn consume) {
		std::string &body = static_cast<upgrade_download &>(*self).body;
		const int32_t announced = self->resp.content_length;
		if ((announced > 0 && static_cast<size_t>(announced) > limit) || body.size() + size > limit) {
			consume(QARN_RET(FAIL_BAD_DATA, "Upgrade package from %s is larger than %zu bytes",
					 self->req.url.host, limit),
				0);
			return;
		}
		body.append(data, size);
		consume(nullptr, size);
	};
}

ret_t check_upgrade_link(const std::string &link, const std::string &build_host_url)
{
	const http::url target(link);
	const http::url host(build_host_url);
	const bool same_origin = target.scheme == "https" && host.scheme == "https" && !target.host.empty() &&
				 absl::AsciiStrToLower(target.host) == absl::AsciiStrToLower(host.host) &&
				 target.port == host.port && target.username.empty() && target.password.empty();
	if (same_origin)
		return {};
	return QARN_RET(FAIL_PARAM, "Upgrade link '%s' is not an https address of the build host '%s'",
			truncate_for_log(target.to_string()), host.to_string());
}

bool is_newer_build(const std::string &offered, const std::string &running)
{
	const std::optional<std::vector<uint64_t>> a = build_order(offered);
	const std::optional<std::vector<uint64_t>> b = build_order(running);
	if (!a || !b)
		return false;
	return *a > *b;
}

} // namespace qarn
