#pragma once

#include "qarn/log/log_tags.h"

#include <cstdint>
#include <string>

namespace qarn {

// The 64-bit flags of a track record. 0x100, 0x1000 and every bit from
// 0x200000 up are unassigned.
namespace track_flag {
inline constexpr uint64_t OFFLINE = 0x1; // the flagged audio rendition is in the cache
inline constexpr uint64_t DANGLING = 0x2;
inline constexpr uint64_t DIRTY = 0x4; // to be written back
inline constexpr uint64_t DEL = 0x8;
inline constexpr uint64_t KEEP_DOWNLOAD = 0x10;
inline constexpr uint64_t PREFETCHED = 0x20;
inline constexpr uint64_t EXPLICIT = 0x40;
inline constexpr uint64_t PERMA_FAIL = 0x80;
inline constexpr uint64_t IMAGE_DOWNLOADED = 0x200;
inline constexpr uint64_t IMAGE_DOWNLOADING = 0x400;
inline constexpr uint64_t OLD_CHANNEL = 0x800;
inline constexpr uint64_t IMG_FAIL = 0x2000;
inline constexpr uint64_t UNLICENSED = 0x4000;
inline constexpr uint64_t SYNC_DIRTY = 0x8000;
inline constexpr uint64_t REMOVE_DOWNLOAD = 0x10000;
inline constexpr uint64_t UNAVAILABLE = 0x20000;
inline constexpr uint64_t OUTDATED = 0x40000;
inline constexpr uint64_t PENDING_ETAG_CHECK = 0x80000;
inline constexpr uint64_t DOWNLOAD_UNAVAILABLE = 0x100000;
} // namespace track_flag

// One row per flag, in display order ("Cached", "Dangling", ...); default
// name empty.
const name_table<uint64_t> &track_flag_names();

// The display names of the set flags in table order, one blank apart;
// empty when no assigned flag is set.
std::string track_flags_to_string(uint64_t flags);

} // namespace qarn
