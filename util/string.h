#pragma once

#include "util/ffl.h"
#include "util/ret_value.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qarn {

// Copies into a fixed buffer of size bytes (terminator included). A source
// that does not fit is refused, not cut: the buffer is left an empty text, an
// ERROR record names the caller's place, and the result is 0. Otherwise the
// whole buffer is zero-filled behind the copy and the result is the length.
size_t qarn_cpy_real(char *dst, const char *src, size_t size, qarn_ffl ffl);
size_t qarn_cpy_real(char *dst, const std::string &src, size_t size, qarn_ffl ffl);
size_t qarn_cpy_real(char *dst, std::string_view src, size_t size, qarn_ffl ffl);

// Copies at most size - 1 bytes, cutting the rest; the whole buffer is
// zero-filled first. Returns the bytes copied.
size_t qarn_strlcpy(char *dst, const char *src, size_t size) noexcept;

// The start of a text for a record of util's own helpers (the log's own cut
// lies above util): a peer's text may be of any length.
std::string util_log_text(std::string_view text);

// A malloc'ed copy (release with free) of src up to its first zero byte
// within max_length bytes, always terminated.
char *port_strndup(const char *src, size_t max_length);

// 32-bit FNV-1a over bytes taken as signed 8-bit values: stored keys depend
// on this convention, so it differs from the standard hash for bytes >= 0x80.
constexpr uint32_t FNV1A_32_BASIS = 0x811C9DC5u;
constexpr uint32_t FNV1A_32_PRIME = 0x01000193u;

uint32_t fnv1a_32_bytes(uint32_t hash, const void *data, size_t length) noexcept;
uint32_t fnv1a_32(const void *data, size_t length) noexcept;
uint32_t fnv1a_32_cstr(const char *text) noexcept;
uint32_t fnv1a_32_string(uint32_t hash, std::string_view text) noexcept;

// "/a/b/c" -> "/a/b", "/a" -> "/", "/a/b/" -> "/a"; "", "/" and "name" are
// returned as given.
std::string path_parent(std::string_view path);

// "[a, b, c]"; "[]" for an empty list.
std::string string_vector_to_string(const std::vector<std::string> &texts);

// "1023B", "1.50KB", "117.74MB" ... up to "PB".
std::string format_byte_size(int64_t bytes);

// "&<>\"'/" as character references; every other byte kept.
std::string html_escape(std::string_view bytes);
// Element text of outside origin. Text beyond ASCII comes isolated in a
// <bdi> element: a right-to-left name or a direction override in it cannot
// reorder the rest of its cell, nor the cell's text the name.
std::string html_text(std::string_view text);
// Quoted attribute values and the text of elements that hold no markup
// (<title>, the tooltip of an SVG shape).
std::string html_attr(std::string_view text);

// Encoders into a buffer: size must hold the worst case of 3 bytes per source
// byte plus the terminator, else FAIL_BUFFER_TOO_SMALL and nothing written.
// url_encode keeps letters, digits and "-./:_~" and writes a blank as "+";
// percent_encode keeps letters, digits and "_.-".
[[nodiscard]] ret_t url_encode(char *dst, const char *src, size_t size);
[[nodiscard]] ret_t percent_encode(char *dst, const char *src, size_t size);

// String forms; empty (and an ERROR record) should encoding fail.
std::string url_encode(const std::string &src);
std::string percent_encode(const std::string &src);

// Decodes "+" and "%XX" into dst. On failure dst holds what was decoded
// before the fault, terminated; nothing is written beyond size bytes.
[[nodiscard]] ret_t url_decode(char *dst, const char *src, size_t size);

} // namespace qarn
