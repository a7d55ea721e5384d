#include "tar_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vorn {
namespace {

constexpr size_t block_size = 512;
// Long names and PAX records larger than this are refused.
constexpr int64_t max_special_size = 1024 * 1024;

// Header field offsets and sizes.
constexpr size_t name_at = 0, name_len = 100;
constexpr size_t mode_at = 100, mode_len = 8;
constexpr size_t size_at = 124, size_len = 12;
constexpr size_t checksum_at = 148, checksum_len = 8;
constexpr size_t type_at = 156;
constexpr size_t link_at = 157, link_len = 100;
constexpr size_t magic_at = 257;
constexpr size_t prefix_at = 345, prefix_len = 155;
constexpr size_t sparse_extended_at = 482;
constexpr size_t extension_flag_at = 504;

std::string field_text(const char *header, size_t at, size_t len)
{
	const char *begin = header + at;
	return std::string(begin, std::find(begin, begin + len, '\0'));
}

// Octal with blanks and NULs around it, or GNU base-256 when the first byte
// has its high bit set.
bool parse_number(const char *header, size_t at, size_t len, int64_t &value)
{
	const auto *field = reinterpret_cast<const unsigned char *>(header + at);
	if (field[0] & 0x80) {
		if (field[0] & 0x40)
			return false; // negative
		uint64_t v = field[0] & 0x3f;
		for (size_t i = 1; i < len; ++i) {
			if (v >> 55)
				return false;
			v = (v << 8) | field[i];
		}
		if (v > static_cast<uint64_t>(INT64_MAX))
			return false;
		value = static_cast<int64_t>(v);
		return true;
	}
	size_t i = 0;
	while (i < len && (field[i] == ' ' || field[i] == '\0'))
		++i;
	size_t end = len;
	while (end > i && (field[end - 1] == ' ' || field[end - 1] == '\0'))
		--end;
	uint64_t v = 0;
	for (; i < end; ++i) {
		if (field[i] < '0' || field[i] > '7' || (v >> 60))
			return false;
		v = v * 8 + (field[i] - '0');
	}
	if (v > static_cast<uint64_t>(INT64_MAX))
		return false;
	value = static_cast<int64_t>(v);
	return true;
}

bool checksum_ok(const char *header)
{
	int64_t stored = 0;
	if (!parse_number(header, checksum_at, checksum_len, stored))
		return false;
	int64_t unsigned_sum = 0, signed_sum = 0;
	for (size_t i = 0; i < block_size; ++i) {
		const bool in_field = i >= checksum_at && i < checksum_at + checksum_len;
		const char c = in_field ? ' ' : header[i];
		unsigned_sum += static_cast<unsigned char>(c);
		signed_sum += static_cast<signed char>(c);
	}
	return stored == unsigned_sum || stored == signed_sum;
}

bool is_zero_block(const char *block)
{
	return std::all_of(block, block + block_size, [](char c) { return c == '\0'; });
}

// Link, directory, device and FIFO entries carry no data whatever their size
// field says.
bool header_only(char type)
{
	return type == '1' || type == '2' || type == '3' || type == '4' || type == '5' || type == '6';
}

} // namespace

tar_reader::status tar_reader::fail(std::string why)
{
	error_ = std::move(why);
	return status::failed;
}

bool tar_reader::read_exact(char *buffer, size_t size)
{
	size_t done = 0;
	while (done < size) {
		const ptrdiff_t n = source_.read(buffer + done, size - done);
		if (n < 0) {
			error_ = source_.error();
			return false;
		}
		if (n == 0) {
			error_ = "unexpected EOF";
			return false;
		}
		done += static_cast<size_t>(n);
	}
	return true;
}

tar_reader::block_status tar_reader::read_block(char *block)
{
	size_t done = 0;
	while (done < block_size) {
		const ptrdiff_t n = source_.read(block + done, block_size - done);
		if (n < 0) {
			error_ = source_.error();
			return block_status::failed;
		}
		if (n == 0) {
			if (done == 0)
				return block_status::end;
			error_ = "unexpected EOF";
			return block_status::failed;
		}
		done += static_cast<size_t>(n);
	}
	return block_status::full;
}

bool tar_reader::skip(int64_t size)
{
	char buffer[16384];
	while (size > 0) {
		const size_t chunk = static_cast<size_t>(std::min<int64_t>(size, sizeof(buffer)));
		if (!read_exact(buffer, chunk))
			return false;
		size -= static_cast<int64_t>(chunk);
	}
	return true;
}

bool tar_reader::finish_entry()
{
	if (!skip(remaining_ + padding_))
		return false;
	remaining_ = 0;
	padding_ = 0;
	return true;
}

bool tar_reader::read_special(int64_t size, std::string &content)
{
	if (size > max_special_size) {
		error_ = "archive/tar: header field too long";
		return false;
	}
	content.resize(static_cast<size_t>(size));
	if (!read_exact(content.data(), content.size()))
		return false;
	return skip((static_cast<int64_t>(block_size) - size % static_cast<int64_t>(block_size)) %
		    static_cast<int64_t>(block_size));
}

bool tar_reader::parse_pax(const std::string &records, overrides &next)
{
	std::string_view rest(records);
	while (!rest.empty()) {
		const size_t blank = rest.find(' ');
		if (blank == std::string_view::npos || blank == 0) {
			error_ = "archive/tar: invalid PAX record";
			return false;
		}
		size_t length = 0;
		for (char c : rest.substr(0, blank)) {
			if (c < '0' || c > '9' || length > records.size()) {
				error_ = "archive/tar: invalid PAX record";
				return false;
			}
			length = length * 10 + static_cast<size_t>(c - '0');
		}
		if (length <= blank + 1 || length > rest.size() || rest[length - 1] != '\n') {
			error_ = "archive/tar: invalid PAX record";
			return false;
		}
		const std::string_view record = rest.substr(blank + 1, length - blank - 2);
		rest.remove_prefix(length);
		const size_t equals = record.find('=');
		if (equals == std::string_view::npos) {
			error_ = "archive/tar: invalid PAX record";
			return false;
		}
		const std::string_view key = record.substr(0, equals);
		const std::string_view value = record.substr(equals + 1);
		if (key == "path") {
			next.name = value;
		} else if (key == "linkpath") {
			next.link_name = value;
		} else if (key == "size") {
			int64_t size = 0;
			if (value.empty() || value.size() > 18 ||
			    !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
				error_ = "archive/tar: invalid PAX record";
				return false;
			}
			for (char c : value)
				size = size * 10 + (c - '0');
			next.size = size;
		}
	}
	return true;
}

bool tar_reader::skip_sparse_extensions(const char *header)
{
	bool extended = header[sparse_extended_at] != '\0';
	char block[block_size];
	while (extended) {
		if (read_block(block) != block_status::full) {
			if (error_.empty())
				error_ = "unexpected EOF";
			return false;
		}
		extended = block[extension_flag_at] != '\0';
	}
	return true;
}

tar_reader::status tar_reader::next(tar_entry &entry)
{
	if (!finish_entry())
		return status::failed;

	overrides pending;
	char header[block_size];
	for (;;) {
		switch (read_block(header)) {
		case block_status::end:
			return status::end;
		case block_status::failed:
			return status::failed;
		case block_status::full:
			break;
		}

		if (is_zero_block(header)) {
			switch (read_block(header)) {
			case block_status::end:
				return status::end;
			case block_status::failed:
				return status::failed;
			case block_status::full:
				break;
			}
			if (is_zero_block(header))
				return status::end;
			return fail("archive/tar: invalid tar header");
		}
		if (!checksum_ok(header))
			return fail("archive/tar: invalid tar header");

		int64_t size = 0, mode = 0;
		if (!parse_number(header, size_at, size_len, size) || !parse_number(header, mode_at, mode_len, mode))
			return fail("archive/tar: invalid tar header");
		const char type = header[type_at];

		// Records that describe the entry after them.
		if (type == 'x' || type == 'L' || type == 'K') {
			std::string content;
			if (!read_special(size, content))
				return status::failed;
			if (type == 'x') {
				if (!parse_pax(content, pending))
					return status::failed;
			} else {
				const std::string text(content.c_str());
				(type == 'L' ? pending.name : pending.link_name) = text;
			}
			continue;
		}

		entry = tar_entry{};
		entry.type = type;
		entry.mode = static_cast<uint32_t>(mode & 07777777);
		const bool ustar = std::memcmp(header + magic_at, "ustar\0", 6) == 0;
		if (!pending.name.empty()) {
			entry.name = pending.name;
		} else {
			entry.name = field_text(header, name_at, name_len);
			const std::string prefix = ustar ? field_text(header, prefix_at, prefix_len) : std::string();
			if (!prefix.empty())
				entry.name = prefix + "/" + entry.name;
		}
		entry.link_name = !pending.link_name.empty() ? pending.link_name : field_text(header, link_at, link_len);
		if (pending.size >= 0)
			size = pending.size;
		if (type == 'S' && !skip_sparse_extensions(header))
			return status::failed;

		entry.size = header_only(type) ? 0 : size;
		// The data and its padding are skipped as one count: a size whose
		// padding does not fit would wrap it and land the next header inside
		// this entry's data.
		if (entry.size > INT64_MAX - static_cast<int64_t>(block_size - 1))
			return fail("archive/tar: entry size too large");
		remaining_ = entry.size;
		padding_ = (static_cast<int64_t>(block_size) - entry.size % static_cast<int64_t>(block_size)) %
			static_cast<int64_t>(block_size);
		return status::entry;
	}
}

ptrdiff_t tar_reader::read(char *buffer, size_t size)
{
	if (remaining_ == 0)
		return 0;
	const size_t wanted = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(size)));
	const ptrdiff_t n = source_.read(buffer, wanted);
	if (n < 0) {
		error_ = source_.error();
		return -1;
	}
	if (n == 0) {
		error_ = "unexpected EOF";
		return -1;
	}
	remaining_ -= n;
	return n;
}

} // namespace vorn
