/*
 * Turns the bytes of an HTTP response into calls on a handler, as a state machine that feed drives
 * and that can pause at any byte. Header bytes gather in line_ until the blank line, when
 * finish_header parses and reports them and picks how the body is delimited: by chunks, by length
 * or by the end of the connection. Chunk framing lines then reuse line_, and remaining_ turns from
 * the declared length into what is left of the body or chunk. Once done or malformed, the parser
 * takes nothing more until reset is called.
 */
#include "qarn/http/http_response_parser.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qarn {
namespace {

// Chunk-size and trailer lines are short; a longer one is not HTTP.
constexpr size_t max_chunk_line = 4096;

bool is_blank(char c) noexcept
{
	return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view text) noexcept
{
	while (!text.empty() && is_blank(text.front()))
		text.remove_prefix(1);
	while (!text.empty() && is_blank(text.back()))
		text.remove_suffix(1);
	return text;
}

bool is_digit(char c) noexcept
{
	return c >= '0' && c <= '9';
}

char to_lower(char c) noexcept
{
	return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// "HTTP/1.1 200 OK": the version's digits, one blank, three digits, then a
// blank or the end of the line.
bool parse_status_line(std::string_view line, int &code) noexcept
{
	if (!line.starts_with("HTTP/"))
		return false;
	size_t i = 5;
	if (i >= line.size() || !is_digit(line[i]))
		return false;
	while (i < line.size() && (is_digit(line[i]) || line[i] == '.'))
		++i;
	// The blank and three digits must fit before they are indexed: in "HTTP/1.1 200" i is 8 and 8
	// + 4 equals the size 12, which passes, while "HTTP/1.1 20" is refused.
	if (i + 4 > line.size() || line[i] != ' ')
		return false;
	++i;
	if (!is_digit(line[i]) || !is_digit(line[i + 1]) || !is_digit(line[i + 2]))
		return false;
	if (i + 3 < line.size() && line[i + 3] != ' ')
		return false;
	code = (line[i] - '0') * 100 + (line[i + 1] - '0') * 10 + (line[i + 2] - '0');
	return code >= 100;
}

bool parse_decimal(std::string_view text, uint64_t &value) noexcept
{
	// Eighteen digits stay below 2^64, so the loop cannot overflow; a longer text is refused even
	// if its extra digits are leading zeros.
	if (text.empty() || text.size() > 18)
		return false;
	value = 0;
	for (char c : text) {
		if (!is_digit(c))
			return false;
		value = value * 10 + static_cast<uint64_t>(c - '0');
	}
	return true;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept
{
	return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
		       return to_lower(x) == to_lower(y);
	       });
}

// Reads the hexadecimal size and drops any extension after ';': "1A;x=1" gives 26. Fifteen digits
// are at most 60 bits, so the value cannot overflow.
bool parse_chunk_size(std::string_view line, uint64_t &value) noexcept
{
	line = line.substr(0, line.find(';'));
	line = trim(line);
	if (line.empty() || line.size() > 15)
		return false;
	value = 0;
	for (char c : line) {
		int digit;
		if (is_digit(c))
			digit = c - '0';
		else if (c >= 'a' && c <= 'f')
			digit = c - 'a' + 10;
		else if (c >= 'A' && c <= 'F')
			digit = c - 'A' + 10;
		else
			return false;
		value = value * 16 + static_cast<uint64_t>(digit);
	}
	return true;
}

} // namespace

void http_response_parser::reset() noexcept
{
	state_ = state::header;
	line_.clear();
	failure_.clear();
	code_ = 0;
	chunked_ = false;
	have_length_ = false;
	bad_length_ = false;
	remaining_ = 0;
}

bool http_response_parser::fail(const char *why)
{
	failure_ = why;
	state_ = state::malformed;
	return false;
}

// A false return has two meanings: the line is still incomplete, with its start kept in line_ for
// the next feed, or it is too long and the state is malformed. On success the view points into
// line_, so the caller may clear line_ only after using it.
bool http_response_parser::take_line(const char *&p, const char *end, std::string_view &line)
{
	const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
	const char *stop = nl != nullptr ? nl + 1 : end;
	if (line_.size() + static_cast<size_t>(stop - p) > max_chunk_line) {
		fail("chunk framing line too long");
		return false;
	}
	line_.append(p, stop);
	p = stop;
	if (nl == nullptr)
		return false;
	line = line_;
	line.remove_suffix(1);
	if (!line.empty() && line.back() == '\r')
		line.remove_suffix(1);
	return true;
}

bool http_response_parser::parse_header_line(std::string_view line)
{
	const size_t colon = line.find(':');
	const std::string_view name = line.substr(0, colon);
	// No blank may stand in the name, so "Host : x" is refused, as are a line without a colon and
	// one with an empty name.
	if (colon == 0 || colon == std::string_view::npos || std::any_of(name.begin(), name.end(), is_blank))
		return fail("bad header line");
	const std::string_view value = trim(line.substr(colon + 1));
	std::string lower(name);
	std::transform(lower.begin(), lower.end(), lower.begin(), to_lower);
	if (lower == "transfer-encoding" && !take_transfer_codings(value))
		return false;
	if (lower == "content-length") {
		uint64_t length = 0;
		// A repeated length is accepted if it is the same: 5 and 5 pass, 5 and 7 do not. The
		// mismatch is only noted here; finish_header acts on it after the handler has received the
		// status code.
		if (!parse_decimal(value, length) || (have_length_ && length != remaining_))
			bad_length_ = true;
		have_length_ = true;
		remaining_ = length;
	}
	handler_.on_header(lower, value);
	return true;
}

bool http_response_parser::take_transfer_codings(std::string_view list)
{
	// Codings are a comma-separated list, possibly over several header
	// lines; the last one applied decides whether the body is chunked.
	while (!list.empty()) {
		const size_t comma = list.find(',');
		std::string_view coding = list.substr(0, comma);
		list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
		coding = trim(coding.substr(0, coding.find(';')));
		if (coding.empty() || equals_ignoring_case(coding, "identity"))
			continue;
		if (!equals_ignoring_case(coding, "chunked")) {
			// Nothing here undoes gzip or any other transfer coding; taking
			// the bytes as they stand would hand the caller a garbled body.
			failure_ = "unsupported transfer coding '" + std::string(coding) + "'";
			state_ = state::malformed;
			return false;
		}
		if (chunked_)
			return fail("transfer coding 'chunked' applied twice");
		chunked_ = true;
	}
	return true;
}

void http_response_parser::finish_header()
{
	// Split into lines, folding obsolete continuation lines into the header
	// they continue, before anything reaches the handler.
	std::vector<std::string> lines;
	std::string_view rest = line_;
	while (!rest.empty()) {
		const size_t nl = rest.find('\n');
		std::string_view line = rest.substr(0, nl);
		rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
		if (!line.empty() && line.back() == '\r')
			line.remove_suffix(1);
		if (line.empty())
			break;
		// A continuation right after the status line is not folded into it; it becomes a line of
		// its own, which parse_header_line then refuses.
		if (is_blank(line.front()) && lines.size() > 1) {
			lines.back() += ' ';
			lines.back() += trim(line);
			continue;
		}
		lines.emplace_back(line);
	}
	line_.clear();
	if (lines.empty() || !parse_status_line(lines.front(), code_)) {
		fail("bad status line");
		return;
	}
	// Interim responses come before the real one and are skipped whole.
	if (code_ < 200 && code_ != 101) {
		// The header lines are not parsed on this path, so nothing of a 100 or 103 reply carries
		// over to the real one.
		code_ = 0;
		state_ = state::header;
		return;
	}
	for (size_t i = 1; i < lines.size(); ++i)
		if (!parse_header_line(lines[i]))
			return;
	handler_.on_code(code_);
	if (bad_length_) {
		fail("bad content-length");
		return;
	}
	// Order matters: 101, 204 and 304 end here whatever length they declare, and chunked wins over
	// a length. A length of 0 is done at once, since feed would otherwise wait for a byte that
	// never comes.
	if (code_ == 101 || code_ == 204 || code_ == 304)
		state_ = state::done;
	else if (chunked_)
		state_ = state::chunk_size;
	else if (have_length_)
		state_ = remaining_ == 0 ? state::done : state::body_length;
	else
		state_ = state::body_until_eof;
}

http_response_parser::feed_result http_response_parser::feed(const char *data, size_t size)
{
	const char *p = data;
	const char *const end = data + size;
	const auto result = [&](bool stopped_early) {
		const bool complete = state_ == state::done || state_ == state::malformed;
		return feed_result{stopped_early || !complete, static_cast<size_t>(p - data)};
	};
	// Offers body bytes; false when the handler took fewer than offered.
	const auto offer = [&](size_t available) {
		// The count is capped at what was offered; a larger one would move p past the data and
		// wrap remaining_.
		const size_t taken = std::min(handler_.on_body(p, available), available);
		p += taken;
		if (state_ != state::body_until_eof)
			remaining_ -= taken;
		return taken == available;
	};

	while (p < end) {
		std::string_view line;
		switch (state_) {
		case state::header: {
			// Only one line is taken per pass, so body bytes behind the blank line stay in the
			// input and are not swallowed into line_.
			const char *nl = static_cast<const char *>(
				std::memchr(p, '\n', static_cast<size_t>(end - p)));
			const char *stop = nl != nullptr ? nl + 1 : end;
			if (line_.size() + static_cast<size_t>(stop - p) > MAX_HEADER_BYTES) {
				fail("header section too large");
				break;
			}
			line_.append(p, stop);
			p = stop;
			if (nl != nullptr && (line_.ends_with("\n\n") || line_.ends_with("\n\r\n")))
				finish_header();
			break;
		}
		case state::body_length:
		case state::chunk_data: {
			const size_t available =
				static_cast<size_t>(std::min<uint64_t>(remaining_, static_cast<uint64_t>(end - p)));
			if (!offer(available))
				return result(true);
			if (remaining_ == 0)
				state_ = state_ == state::chunk_data ? state::chunk_data_end : state::done;
			break;
		}
		case state::body_until_eof:
			if (!offer(static_cast<size_t>(end - p)))
				return result(true);
			break;
		case state::chunk_size:
			// After a false return either the input is used up or the state is malformed, so the
			// loop ends.
			if (!take_line(p, end, line))
				break;
			if (!parse_chunk_size(line, remaining_)) {
				fail("bad chunk size");
				break;
			}
			line_.clear();
			state_ = remaining_ == 0 ? state::trailer : state::chunk_data;
			break;
		case state::chunk_data_end:
			if (!take_line(p, end, line))
				break;
			if (line.empty())
				state_ = state::chunk_size;
			else
				fail("chunk data longer than its size");
			line_.clear();
			break;
		case state::trailer:
			if (!take_line(p, end, line))
				break;
			// Trailer fields are dropped without reaching the handler.
			if (line.empty())
				state_ = state::done;
			line_.clear();
			break;
		case state::done:
		case state::malformed:
			// Bytes after the end are left unread, and the read count tells the caller where they
			// begin.
			return result(false);
		}
	}
	return result(false);
}

} // namespace qarn
