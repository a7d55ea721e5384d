#pragma once

// The secret the device's cache key is derived from. A device with factory
// credentials uses its vendor secret, salted with its device id; one paired
// by code has no vendor secret and uses a secret of its own: 32 bytes from
// the system's random source, made at its first start and kept in one file
// of the player's data directory. That secret belongs to the device, not to
// a pairing: the back end's device id, which a new pairing may change, does
// not salt it, so the cache outlives unpairing and pairing again.
//
// Threads: any; the file is read and made under one process-wide lock, so
// two engines of one process never make two secrets.
// The secret is never logged, shown or sent: it is registered as a log
// secret as soon as it is read or made.

#include "qarn/engine/cache_cipher.h"
#include "util/ret_value.h"

#include <memory>
#include <string>
#include <string_view>

namespace qarn {

class qarn_config;

// In the directory of the session files, beside them.
constexpr const char *DEVICE_SECRET_FILE_NAME = "qarn_device_secret";

// The secret of <directory>/qarn_device_secret as 64 lowercase hexadecimal
// digits. A file that is missing, damaged, not a regular file (a symbolic
// link, a directory), of another owner or open to group or others is
// replaced by a new secret (owner-only, written whole and synced), with a
// log record: what was cached under the old one no longer reads and is
// cleaned as stray. A file that could not be read for another reason (a
// full descriptor table, an I/O error, a path denied) says nothing of the
// secret: it is kept, and the call fails with FAIL_READ_FILE, so that this
// start runs without a cache key. Fails, leaving out alone, when no secret
// could be kept.
[[nodiscard]] ret_t load_device_secret(const std::string &directory, std::string &out);

// The device's key id and cipher from the configuration: the vendor secret
// where one is given, else the device's own secret in the "diskcache_dir".
// Fails when neither gives a key; key_id and cipher are then left alone.
[[nodiscard]] ret_t make_device_cache_key(const qarn_config &config, std::string_view device_id, std::string &key_id,
					  std::unique_ptr<cache_cipher> &cipher);

} // namespace qarn
