#pragma once

// The configuration in the session file: the six levels that survive a
// restart, as JSON texts of the config_data record.

#include "util/ret_value.h"

namespace qarn {

class config_data;
class qarn_config;

// The DEVICE, SOUNDZONE, LOCATION, ACCOUNT, RUNTIME and DMC levels, taken at
// one moment.
[[nodiscard]] ret_t pack_config(const qarn_config &config, config_data &data);

// What the levels the back end sets (DEVICE, SOUNDZONE, LOCATION, ACCOUNT,
// DMC) go through on the way in. A session file may hold a level stored
// before a range or the allow-list existed: refiltered, such a level keeps
// only what a record arriving now could set, one record per member dropped.
enum class remote_levels : bool { as_stored, refiltered };

// Merges every stored level that parses into its level, then re-merges and
// reports the changes. Empty texts are skipped, and so is a stored level
// that is no object (unreadable text included), after an ERROR record; a
// level holding numbers no reader holds is read without them, after a WARN
// record.
[[nodiscard]] ret_t unpack_config(qarn_config &config, const config_data &data,
				  remote_levels remote = remote_levels::as_stored);

} // namespace qarn
