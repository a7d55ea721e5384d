/*
 * Copies, encodes, hashes and formats byte strings, with no state beyond constant tables built at
 * compile time. The percent encoders share one loop driven by a table of kept bytes; their string
 * forms allocate a worst-case buffer and call the buffer forms. Functions that fill a caller's
 * buffer bound their writes by its size and report the outcome by a length or a ret_t.
 */
#include "util/string.h"

#include "util/log_hook.h"
#include "util/panic.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace qarn {
namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

constexpr bool is_ascii_alnum(unsigned char c) noexcept
{
	return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// One flag per byte value: kept unchanged by an encoder.
using kept_set = std::array<bool, 256>;

constexpr kept_set make_kept_set(std::string_view extra)
{
	kept_set set{};
	for (int c = 0; c < 256; ++c)
		set[c] = is_ascii_alnum(static_cast<unsigned char>(c));
	for (char c : extra)
		set[static_cast<unsigned char>(c)] = true;
	return set;
}

constexpr kept_set url_kept = make_kept_set("-./:_~");
constexpr kept_set percent_kept = make_kept_set("_.-");

[[nodiscard]] ret_t encode_into(char *dst, const char *src, size_t size, const kept_set &kept,
		  bool blank_as_plus, qarn_ffl ffl)
{
	if (dst == nullptr || src == nullptr)
		return qarn_make_ret(FAIL_PARAM, ffl, "null buffer");
	const size_t n = std::strlen(src);
	// Checked up front as if each byte grew to %XX, so the loop needs no bounds test. "a b" asks
	// for 3 * 3 + 1 = 10 bytes although "a+b" fills only 4.
	const size_t worst = 3 * n + 1;
	if (size < worst)
		return qarn_make_ret_fmt(FAIL_BUFFER_TOO_SMALL, ffl,
					 "url_encode: Bufsize may be too small (%d vs %d).", size, worst);
	char *out = dst;
	for (size_t i = 0; i < n; ++i) {
		// Unsigned, so that a byte such as 0xE9 indexes entry 233 and splits into the digits E and
		// 9 instead of going negative where char is signed.
		const auto c = static_cast<unsigned char>(src[i]);
		if (kept[c]) {
			*out++ = static_cast<char>(c);
		} else if (blank_as_plus && c == ' ') {
			*out++ = '+';
		} else {
			*out++ = '%';
			*out++ = hex_digits[c >> 4];
			*out++ = hex_digits[c & 0x0F];
		}
	}
	*out = '\0';
	return {};
}

// The buffer is exactly the worst case that encode_into demands, so its size cannot cause a
// failure. A zero byte inside src ends the text there, because encoding reads it as a C string.
std::string encode_string(const std::string &src,
			  ret_t (*encode)(char *, const char *, size_t))
{
	std::string buffer(3 * src.size() + 1, '\0');
	if (ret_t ret = encode(buffer.data(), src.c_str(), buffer.size())) {
		util_log(util_log_severity::ERROR, QARN_FFL, {ret});
		return {};
	}
	buffer.resize(std::strlen(buffer.c_str()));
	return buffer;
}

int hex_value(unsigned char c) noexcept
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

// The escape table: one replacement per byte value, null where the byte is kept.
using escape_table = std::array<const char *, 256>;

constexpr escape_table make_escape_table()
{
	escape_table table{};
	table['&'] = "&amp;";
	table['<'] = "&lt;";
	table['>'] = "&gt;";
	table['"'] = "&quot;";
	table['\''] = "&#x27;";
	table['/'] = "&#x2F;";
	return table;
}

constexpr escape_table html_escapes = make_escape_table();

constexpr std::array<const char *, 6> byte_units{"B", "KB", "MB", "GB", "TB", "PB"};

} // namespace

// The other overloads end here. A result of 0 is ambiguous: it comes from an empty source as well
// as from a null dst or a refused copy. src must not overlap dst, which is cleared before src is
// read.
size_t qarn_cpy_real(char *dst, std::string_view src, size_t size, qarn_ffl ffl)
{
	if (dst == nullptr) {
		util_log(util_log_severity::ERROR, QARN_FFL,
			 {fmt::sprintf("qarn_cpy: Cannot copy to null string. Serious bug! %s", ffl.to_string())});
		return 0;
	}
	if (size > 0)
		dst[0] = '\0';
	const size_t n = src.size();
	// The extra byte is for the terminator, which the memset supplies: 7 characters fit in 8
	// bytes, 8 do not.
	if (size >= n + 1) {
		std::memset(dst, 0, size);
		std::memcpy(dst, src.data(), n);
		return n;
	}
	util_log(util_log_severity::ERROR, QARN_FFL,
		 {fmt::sprintf("qarn_cpy: Unable to copy string '%s', too big for destination buffer: %d >= %d : %s",
			       util_log_text(src), n, size, ffl.to_string())});
	return 0;
}

size_t qarn_cpy_real(char *dst, const char *src, size_t size, qarn_ffl ffl)
{
	return qarn_cpy_real(dst, std::string_view(src != nullptr ? src : ""), size, ffl);
}

size_t qarn_cpy_real(char *dst, const std::string &src, size_t size, qarn_ffl ffl)
{
	return qarn_cpy_real(dst, std::string_view(src), size, ffl);
}

std::string util_log_text(std::string_view text)
{
	constexpr size_t shown = 256;
	if (text.size() <= shown)
		return std::string(text);
	return std::string(text.substr(0, shown)) + "...";
}

size_t qarn_strlcpy(char *dst, const char *src, size_t size) noexcept
{
	if (dst == nullptr || size == 0)
		return 0;
	std::memset(dst, 0, size);
	if (src == nullptr)
		return 0;
	// Leaves the last byte of the zeroed buffer untouched, which terminates a cut text: size 4
	// turns "abcdef" into "abc".
	const size_t n = strnlen(src, size - 1);
	std::memcpy(dst, src, n);
	return n;
}

char *port_strndup(const char *src, size_t max_length)
{
	// strnlen stops at max_length, so src needs no terminator within that range. A null src yields
	// an allocated empty string.
	const size_t n = src != nullptr ? strnlen(src, max_length) : 0;
	auto *copy = static_cast<char *>(qarn_malloc(n + 1, QARN_FFL));
	if (n > 0)
		std::memcpy(copy, src, n);
	copy[n] = '\0';
	return copy;
}

// Passing a former result as hash continues it, so a text may be hashed in pieces.
uint32_t fnv1a_32_bytes(uint32_t hash, const void *data, size_t length) noexcept
{
	const auto *bytes = static_cast<const signed char *>(data);
	for (size_t i = 0; i < length; ++i) {
		// Sign extension turns byte 0x80 into 0xFFFFFF80, which flips the upper 24 bits of the
		// hash too; going through unsigned char would give other keys for such bytes.
		hash ^= static_cast<uint32_t>(static_cast<int32_t>(bytes[i]));
		hash *= FNV1A_32_PRIME;
	}
	return hash;
}

uint32_t fnv1a_32(const void *data, size_t length) noexcept
{
	return fnv1a_32_bytes(FNV1A_32_BASIS, data, length);
}

uint32_t fnv1a_32_cstr(const char *text) noexcept
{
	return fnv1a_32(text, std::strlen(text));
}

uint32_t fnv1a_32_string(uint32_t hash, std::string_view text) noexcept
{
	return fnv1a_32_bytes(hash, text.data(), text.size());
}

std::string path_parent(std::string_view path)
{
	std::string_view work = path;
	// Only one trailing slash goes, so "/a/b//" gives "/a/b".
	if (work.ends_with('/'))
		work.remove_suffix(1);
	const size_t last = work.rfind('/');
	if (work.empty() || last == std::string_view::npos)
		return std::string(path);
	if (last == 0)
		return "/";
	return std::string(work.substr(0, last));
}

std::string string_vector_to_string(const std::vector<std::string> &texts)
{
	std::string out = "[";
	for (size_t i = 0; i < texts.size(); ++i) {
		if (i > 0)
			out += ", ";
		out += texts[i];
	}
	out += ']';
	return out;
}

std::string format_byte_size(int64_t bytes)
{
	// Single precision on purpose: the printed figures follow from it.
	auto v = static_cast<float>(bytes);
	size_t unit = 0;
	// The factor is 1/1024, exact in binary. The unit is chosen before rounding to two decimals,
	// so 1048575 bytes stop at 1023.999 and print as "1024.00KB". Negative values never enter the
	// loop and print as plain bytes.
	while (unit < byte_units.size() - 1 && v >= 1024.0f) {
		v *= 0.0009765625f;
		++unit;
	}
	if (unit == 0)
		return fmt::format("{:d}{:s}", bytes, byte_units[0]);
	return fmt::format("{:.2f}{:s}", static_cast<double>(v), byte_units[unit]);
}

std::string html_escape(std::string_view bytes)
{
	std::string out;
	out.reserve(bytes.size());
	for (char c : bytes) {
		// Each source byte is looked up once, so the ampersand of a replacement is not escaped
		// again.
		if (const char *replacement = html_escapes[static_cast<unsigned char>(c)])
			out += replacement;
		else
			out += c;
	}
	return out;
}

std::string html_text(std::string_view text)
{
	// ASCII holds no right-to-left letter and no direction control.
	if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
		return html_escape(text);
	return "<bdi>" + html_escape(text) + "</bdi>";
}

std::string html_attr(std::string_view text)
{
	return html_escape(text);
}

[[nodiscard]] ret_t url_encode(char *dst, const char *src, size_t size)
{
	return encode_into(dst, src, size, url_kept, true, QARN_FFL);
}

[[nodiscard]] ret_t percent_encode(char *dst, const char *src, size_t size)
{
	return encode_into(dst, src, size, percent_kept, false, QARN_FFL);
}

std::string url_encode(const std::string &src)
{
	return encode_string(src, static_cast<ret_t (*)(char *, const char *, size_t)>(url_encode));
}

std::string percent_encode(const std::string &src)
{
	return encode_string(src,
			     static_cast<ret_t (*)(char *, const char *, size_t)>(percent_encode));
}

[[nodiscard]] ret_t url_decode(char *dst, const char *src, size_t size)
{
	if (dst == nullptr || src == nullptr)
		return QARN_RET(FAIL_PARAM, "null buffer");
	if (size == 0)
		return QARN_RET(FAIL_BUFFER_TOO_SMALL, "url_decode: no room in a buffer of 0 bytes");
	size_t out = 0;
	// Terminates what was decoded so far on every path.
	const auto fail = [&](ret_t ret) {
		dst[out] = '\0';
		return ret;
	};
	for (size_t i = 0; src[i] != '\0'; ++i) {
		// Holds one byte back for the terminator, so out is a valid index wherever fail writes it.
		if (out + 1 >= size)
			return fail(QARN_RET(FAIL_BUFFER_TOO_SMALL,
					     "url_decode: decoded text does not fit in %d bytes", size));
		const auto c = static_cast<unsigned char>(src[i]);
		if (c == '+') {
			dst[out++] = ' ';
			continue;
		}
		if (c != '%') {
			dst[out++] = static_cast<char>(c);
			continue;
		}
		const auto hi = static_cast<unsigned char>(src[i + 1]);
		// hi is tested first, so that src[i + 2] is not read past the terminator when the percent
		// sign comes last.
		if (hi == '\0' || src[i + 2] == '\0')
			return fail(QARN_RET(FAIL_BAD_DATA, "Url-encoded string truncated after '%%'"));
		const auto lo = static_cast<unsigned char>(src[i + 2]);
		const int hi_value = hex_value(hi);
		const int lo_value = hex_value(lo);
		if (hi_value < 0 || lo_value < 0)
			return fail(QARN_RET(FAIL_BAD_DATA,
					     "Url-encoded string contained non-hex after '%%': '%c%c'",
					     static_cast<char>(hi), static_cast<char>(lo)));
		// For "%4A" this is 4 * 16 + 10 = 74, the letter J. "%00" stores a zero byte, which ends
		// the text for readers of C strings.
		dst[out++] = static_cast<char>(hi_value * 16 + lo_value);
		i += 2;
	}
	dst[out] = '\0';
	return {};
}

} // namespace qarn
