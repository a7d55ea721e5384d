#pragma once

// Streaming parser of one HTTP/1.1 response, fed straight from a receive
// buffer. The status code is reported once, after the whole header section,
// so a caller that acts on it already holds every header. Body bytes are
// offered to the handler, which may take fewer than offered: the feed then
// stops and the rest is offered again by the next feed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qarn {

class http_response_handler {
public:
	// Once per response, after its header section.
	virtual void on_code(int code) = 0;
	// Once per header line, before on_code; the name is lower-cased, the
	// value as sent without surrounding blanks.
	virtual void on_header(std::string_view name, std::string_view value) = 0;
	// Returns how many of the bytes it took.
	virtual size_t on_body(const char *data, size_t size) = 0;

protected:
	~http_response_handler() = default;
};

class http_response_parser {
public:
	struct feed_result {
		// False once the response is complete or found malformed.
		bool needs_more;
		size_t read;
	};

	// Larger header sections are taken as malformed.
	static constexpr size_t MAX_HEADER_BYTES = 64 * 1024;

	explicit http_response_parser(http_response_handler &handler) noexcept : handler_(handler) {}

	// Forgets everything of the previous response.
	void reset() noexcept;

	feed_result feed(const char *data, size_t size);

	bool chunked() const noexcept { return chunked_; }
	bool malformed() const noexcept { return state_ == state::malformed; }
	// What made the response malformed; empty while it is not.
	const std::string &failure() const noexcept { return failure_; }

private:
	enum class state : uint8_t {
		header,
		body_length,
		body_until_eof,
		chunk_size,
		chunk_data,
		chunk_data_end,
		trailer,
		done,
		malformed,
	};

	// Marks the response malformed; always false.
	bool fail(const char *why);
	// Parses the collected header section, or marks the response malformed.
	void finish_header();
	bool parse_header_line(std::string_view line);
	// A Transfer-Encoding list: chunked is the only coding undone here.
	bool take_transfer_codings(std::string_view list);
	// One line of the chunk framing, collected in line_; false on bad input.
	bool take_line(const char *&p, const char *end, std::string_view &line);

	http_response_handler &handler_;
	state state_ = state::header;
	std::string line_;
	std::string failure_;
	int code_ = 0;
	bool chunked_ = false;
	bool have_length_ = false;
	bool bad_length_ = false;
	uint64_t remaining_ = 0;
};

} // namespace qarn
