#pragma once

// The library's own zone data: cctz reads every zone through this source, so
// a device with missing or stale zone files still gets the right local times.

#include <cctz/zone_info_source.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qarn {

// One zone's TZif file inside the expanded blob.
struct internal_zone_entry {
	const char *name;
	uint32_t offset;
	uint32_t size;
};

// Generated at build time: one zlib stream of the TZif files of all zones,
// and the table of their names, sorted by byte order and ended by a null name.
extern const unsigned char internal_zone_blob[];
extern const size_t internal_zone_blob_size;
extern const internal_zone_entry internal_zone_table[];

using zone_bytes = std::vector<unsigned char>;

// The entry's bytes of the expanded blob; empty when the blob cannot be read.
zone_bytes inflate_internal_zone(const internal_zone_entry &entry);

// The named zone's TZif bytes (the name as cctz passes it, case matters);
// empty when there is no such zone.
zone_bytes find_internal_zone(const char *name);

// Serves one zone's bytes to cctz while it loads the zone.
class QarnInternalSource final : public cctz::ZoneInfoSource {
public:
	explicit QarnInternalSource(zone_bytes data) noexcept : data_(std::move(data)) {}

	std::size_t Read(void *ptr, std::size_t size) override;
	int Skip(std::size_t offset) override;
	std::string Version() const override;

private:
	zone_bytes data_;
	uint32_t position_ = 0;
};

// The value of cctz's zone source hook for the whole process. Never falls
// back to the system's zone files: a name missing from the table gives a
// source without data, so cctz fails to load it.
std::unique_ptr<cctz::ZoneInfoSource> internal_zone_source_factory(
	const std::string &name,
	const std::function<std::unique_ptr<cctz::ZoneInfoSource>(const std::string &)> &fallback);

} // namespace qarn
