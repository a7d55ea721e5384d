/*
 * Builds the redirect request for a track path on the content host, and the two hooks an update
 * check hangs on it.
 */
#include "qarn/track_db/track_update_check_request.h"

#include "qarn/config.h"
#include "qarn/service_hosts.h"

namespace qarn {

std::string fill_path_format(std::string_view format, std::string_view text1, std::string_view text2,
			     std::string_view text3)
{
	const std::string_view texts[] = {text1, text2, text3};
	size_t next = 0;
	std::string out;
	out.reserve(format.size() + text1.size() + text2.size() + text3.size());
	// Inserted text is not scanned again, so a %2F in an encoded id stays as it is. A %s beyond
	// the third, an unknown conversion and a lone % at the end are copied as they stand.
	for (size_t i = 0; i < format.size(); ++i) {
		if (format[i] != '%' || i + 1 == format.size()) {
			out += format[i];
			continue;
		}
		const char conversion = format[i + 1];
		if (conversion == '%') {
			out += '%';
			++i;
		} else if (conversion == 's' && next < std::size(texts)) {
			out += texts[next++];
			++i;
		} else {
			out += '%';
		}
	}
	return out;
}

std::shared_ptr<qarn_request_track_redirect> make_track_redirect_request(const qarn_config &config,
									 std::string_view path_format,
									 std::string_view text1,
									 std::string_view text2,
									 std::string_view text3)
{
	auto request = std::make_shared<qarn_request_track_redirect>();
	request->req.url = http::url(get_host_url(config, HOST_CONTENT) +
				     fill_path_format(path_format, text1, text2, text3));
	// Keeps the unfilled format, so requests for different tracks share one pattern.
	request->req.path_pattern = std::string(path_format);
	request->req.host_kind = HOST_CONTENT;
	return request;
}

request_redirect_fn update_check_redirect_hook(std::string etag)
{
	return [etag = std::move(etag)](const request_ptr &request) -> ret_t {
		request->req.remove_header("accept");
		request->req.set_header("If-None-Match", etag);
		return {};
	};
}

request_data_fn update_check_body_hook()
{
	// The bytes are not read, yet their whole size is reported as consumed.
	return [](const request_ptr &, const char *, size_t size, request_consume_fn consume) {
		consume(nullptr, size);
	};
}

} // namespace qarn
