// HTTP/1.1 responses as a server sends them: however the bytes are cut into
// receive buffers, and however few of them the consumer takes at a time, the
// parser reports the same headers, code, body and end.

#include "fuzz/fuzz_target.h"
#include "qarn/http/http_response_parser.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace fuzz_http_response {

struct recorder final : qarn::http_response_handler {
	std::string events;
	std::string headers; // of the response that got its code
	bool got_code = false;
	size_t take_limit = SIZE_MAX;

	void on_code(int code) override
	{
		events += "code " + std::to_string(code) + "\n";
		got_code = true;
	}
	void on_header(std::string_view name, std::string_view value) override
	{
		const std::string line = std::string(name) + "=" + std::string(value) + "\n";
		events += line;
		headers += line;
	}
	size_t on_body(const char *data, size_t size) override
	{
		const size_t taken = std::min(size, take_limit);
		events.append(data, taken);
		return taken;
	}
};

struct outcome {
	std::string events;
	std::string headers;
	bool got_code = false;
	size_t read = 0;
	bool needs_more = true;
	bool malformed = false;
	bool chunked = false;
};

outcome run(std::string_view data, size_t fragment, size_t take_limit)
{
	recorder rec;
	rec.take_limit = take_limit;
	qarn::http_response_parser parser{rec};
	outcome out;
	size_t pos = 0;
	while (pos < data.size() && out.needs_more) {
		const size_t n = std::min(fragment, data.size() - pos);
		const auto fed = parser.feed(data.data() + pos, n);
		FUZZ_CHECK(fed.read <= n);
		out.needs_more = fed.needs_more;
		pos += fed.read;
		// A consumer that takes a byte per call always moves the feed on.
		if (fed.read == 0 && fed.needs_more && n > 0 && !parser.malformed())
			FUZZ_CHECK(false);
	}
	out.events = std::move(rec.events);
	out.headers = std::move(rec.headers);
	out.got_code = rec.got_code;
	out.read = pos;
	out.malformed = parser.malformed();
	out.chunked = parser.chunked();
	FUZZ_CHECK(out.malformed == !parser.failure().empty());
	return out;
}

// Whether the header lines name a transfer coding other than identity, in
// any letter case. Such a body is either framed by chunks or refused: read
// as it stands it would never end, or end garbled.
bool names_a_transfer_coding(const std::string &headers)
{
	std::string lower = headers;
	std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
	for (size_t at = lower.find("transfer-encoding="); at != std::string::npos;
	     at = lower.find("transfer-encoding=", at + 1)) {
		if (at != 0 && lower[at - 1] != '\n')
			continue;
		const size_t start = at + std::string_view("transfer-encoding=").size();
		std::string_view list(lower.data() + start, lower.find('\n', start) - start);
		while (!list.empty()) {
			std::string_view coding = list.substr(0, list.find(','));
			list.remove_prefix(std::min(list.size(), coding.size() + 1));
			coding = coding.substr(0, coding.find(';'));
			while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
				coding.remove_prefix(1);
			while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
				coding.remove_suffix(1);
			if (!coding.empty() && coding != "identity")
				return true;
		}
	}
	return false;
}

} // namespace fuzz_http_response

FUZZ_TARGET(http_response)
{
	using namespace fuzz_http_response;
	const outcome whole = run(data, data.size(), SIZE_MAX);
	if (whole.got_code && names_a_transfer_coding(whole.headers))
		FUZZ_CHECK(whole.chunked || whole.malformed);
	for (const auto &[fragment, take] : {std::pair<size_t, size_t>{1, SIZE_MAX}, {7, 1}, {4096, 3}}) {
		const outcome cut = run(data, fragment, take);
		FUZZ_CHECK(cut.events == whole.events);
		FUZZ_CHECK(cut.read == whole.read);
		FUZZ_CHECK(cut.needs_more == whole.needs_more);
		FUZZ_CHECK(cut.malformed == whole.malformed);
		FUZZ_CHECK(cut.chunked == whole.chunked);
	}
}
