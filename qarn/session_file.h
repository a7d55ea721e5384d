#pragma once

#include "util/ret_value.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qarn {

class qarn_application;

// Names below the disk-cache directory, each made into a path by the session
// module: <diskcache_dir>/qarn_<name>.ss.
constexpr const char *SESSION_FILE_NAME = "session_proto";
constexpr const char *SESSION_BACKUP_SUFFIX = "_old";
// The temporary file of one save: "%s_temp_%d" with the file name and a
// random number.
constexpr const char *SESSION_TEMP_FORMAT = "%s_temp_%d";
// Appended to a path while the file is being read; one found at start-up
// marks a read that never finished, and that file is not read again.
constexpr const char *SESSION_READING_SUFFIX = ".tmp";

constexpr const char *SESSION_MAGIC = "PROTOBUF_CORVO";
constexpr int32_t SESSION_VERSION = 1;

// Start-up, before any module is initialised: deletes the legacy and stale
// temporary files and loads the first of the named files that loads; a
// broken one is deleted after every module was reset. Fails only when a
// broken file cannot be deleted.
[[nodiscard]] ret_t load_session_at_start(qarn_application &app, const std::vector<std::string> &names);

} // namespace qarn
