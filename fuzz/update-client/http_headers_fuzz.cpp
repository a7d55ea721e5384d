// Header lines of the update server's answers, one per line of the input:
// a header reads back trimmed and without line breaks or NULs (it may go
// back out in a request), and the length is either unknown or what the
// server sent.

#include "fuzz/fuzz_target.h"
#include "http_response.h"

#include <string>

FUZZ_TARGET(http_headers)
{
	vorn::http_headers headers;
	for (size_t start = 0; start < data.size();) {
		const size_t end = std::min(data.find('\n', start), data.size());
		headers.take_line(data.substr(start, end + 1 - start));
		start = end + 1;
	}
	for (const char *name : {"Content-Type", "ETag", "Content-Length", "Location"}) {
		const std::string value = headers.get(name);
		FUZZ_CHECK(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
		FUZZ_CHECK(value.empty() || (value.front() != ' ' && value.back() != ' '));
	}
	const int64_t length = headers.content_length();
	FUZZ_CHECK(length >= -1);
	if (length >= 0)
		FUZZ_CHECK(std::to_string(length).size() <= headers.get("Content-Length").size());
}
