// HTTP/1.1 responses as a server sends them: however the bytes are cut into
// receive buffers, and however few of them the consumer takes at a time, the
// parser reports the same headers, code, body and end.

#include "fuzz/fuzz_target.h"
#include "qarn/request/http_response_parser.h"

#include <algorithm>
#include <string>

namespace fuzz_http_response {

struct recorder final : qarn::http_response_handler {
	std::string events;
	size_t take_limit = SIZE_MAX;

	void on_code(int code) override { events += "code " + std::to_string(code) + "\n"; }
	void on_header(std::string_view name, std::string_view value) override
	{
		events += std::string(name) + "=" + std::string(value) + "\n";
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
	out.read = pos;
	out.malformed = parser.malformed();
	out.chunked = parser.chunked();
	FUZZ_CHECK(out.malformed == !parser.failure().empty());
	return out;
}

} // namespace fuzz_http_response

FUZZ_TARGET(http_response)
{
	using namespace fuzz_http_response;
	const outcome whole = run(data, data.size(), SIZE_MAX);
	for (const auto &[fragment, take] : {std::pair<size_t, size_t>{1, SIZE_MAX}, {7, 1}, {4096, 3}}) {
		const outcome cut = run(data, fragment, take);
		FUZZ_CHECK(cut.events == whole.events);
		FUZZ_CHECK(cut.read == whole.read);
		FUZZ_CHECK(cut.needs_more == whole.needs_more);
		FUZZ_CHECK(cut.malformed == whole.malformed);
		FUZZ_CHECK(cut.chunked == whole.chunked);
	}
}
