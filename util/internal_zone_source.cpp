#include "util/internal_zone_source.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace qarn {
namespace {

// Zones can load before logging runs, so problems go to standard error.

constexpr size_t inflate_window_size = 16384;

void report_inflate_error(int code)
{
	std::fprintf(stderr, "Error decompress: %d\n", code);
}

} // namespace

zone_bytes inflate_internal_zone(const internal_zone_entry &entry)
{
	zone_bytes zone;
	try {
		zone.resize(entry.size);
	} catch (const std::bad_alloc &) {
		return {};
	}

	z_stream stream{};
	stream.next_in = const_cast<Bytef *>(internal_zone_blob);
	stream.avail_in = static_cast<uInt>(internal_zone_blob_size);
	int rc = inflateInit(&stream);
	if (rc != Z_OK) {
		std::fprintf(stderr, "inflateInit error: %d\n", rc);
		return {};
	}

	// The blob has no index: expand from its start and keep only the bytes
	// of this zone, stopping as soon as its range is complete.
	const uint64_t begin = entry.offset;
	const uint64_t end = begin + entry.size;
	uint64_t produced = 0;
	uint64_t copied = 0;
	unsigned char window[inflate_window_size];
	for (;;) {
		stream.next_out = window;
		stream.avail_out = sizeof(window);
		rc = inflate(&stream, Z_FINISH);
		if (rc == Z_NEED_DICT)
			rc = Z_DATA_ERROR;
		if (rc == Z_DATA_ERROR || rc == Z_MEM_ERROR) {
			inflateEnd(&stream);
			report_inflate_error(rc);
			return {};
		}

		const size_t k = sizeof(window) - stream.avail_out;
		const uint64_t lo = std::max(produced, begin);
		const uint64_t hi = std::min(produced + k, end);
		if (lo < hi) {
			std::memcpy(zone.data() + (lo - begin), window + (lo - produced), hi - lo);
			copied += hi - lo;
		}
		produced += k;
		if (k == 0 || stream.avail_out != 0 || produced >= end)
			break;
	}
	inflateEnd(&stream);

	// A stream that ends inside the range would hand cctz a partly filled
	// buffer as if it were the zone.
	if (copied != entry.size) {
		report_inflate_error(Z_DATA_ERROR);
		return {};
	}
	return zone;
}

zone_bytes find_internal_zone(const char *name)
{
	for (const internal_zone_entry *entry = internal_zone_table; entry->name != nullptr; ++entry)
		if (std::strcmp(entry->name, name) == 0)
			return inflate_internal_zone(*entry);
	std::fputs("Timezone not found\n", stderr);
	return {};
}

std::size_t QarnInternalSource::Read(void *ptr, std::size_t size)
{
	if (position_ >= data_.size())
		return 0;
	const std::size_t n = std::min<std::size_t>(data_.size() - position_, size);
	std::memcpy(ptr, data_.data() + position_, n);
	position_ += static_cast<uint32_t>(n);
	return n;
}

int QarnInternalSource::Skip(std::size_t offset)
{
	// Stops at the end, so a long skip cannot wrap the position back into
	// the data; reads after it give 0 bytes as they would past the end.
	const std::size_t remaining = data_.size() - std::min<std::size_t>(position_, data_.size());
	position_ += static_cast<uint32_t>(std::min(offset, remaining));
	return 0;
}

std::string QarnInternalSource::Version() const
{
	return {};
}

std::unique_ptr<cctz::ZoneInfoSource> internal_zone_source_factory(
	const std::string &name,
	const std::function<std::unique_ptr<cctz::ZoneInfoSource>(const std::string &)> &)
{
	// A name with a NUL inside is no table name, whatever its prefix says.
	const char *lookup = name.find('\0') == std::string::npos ? name.c_str() : "";
	return std::make_unique<QarnInternalSource>(find_internal_zone(lookup));
}

} // namespace qarn

// cctz defines its hook as a weak variable inside its shared library, which
// binds it to its own default when cctz is loaded before this library (or
// when this library does not export the name), so a definition here would be
// ignored. Assigning the variable reaches the one cctz reads in every case.
// Priority 101 runs this before the library's ordinary static initialisers;
// C linkage lets the build name it to keep this file in static links.
extern "C" __attribute__((constructor(101))) void qarn_install_internal_zone_source()
{
	cctz_extension::zone_info_source_factory = qarn::internal_zone_source_factory;
}
