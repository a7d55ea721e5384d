// Configuration texts as the back end and the session file deliver them:
// whatever a level is set to, every integer in it reads back whole, and the
// level survives being packed into the session file and unpacked again.

#include "fuzz/fuzz_target.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/config.h"
#include "qarn/config_pack.h"
#include "util/json.h"

#include <json-c/json_object.h>
#include <json-c/linkhash.h>

namespace fuzz_config {

bool same_level(const qarn::qarn_config &a, const qarn::qarn_config &b, qarn::config_level level)
{
	std::vector<qarn::json_diff_entry> diffs;
	qarn::json_diff_objects(a.get_level_json(level).get(), b.get_level_json(level).get(), diffs);
	return diffs.empty();
}

} // namespace fuzz_config

FUZZ_TARGET(config)
{
	using namespace fuzz_config;
	const std::string text(data);
	qarn::qarn_config config;
	config.set_json(qarn::config_level::RUNTIME, text);

	if (const qarn::json_ptr parsed = qarn::json_parse_string(text);
	    parsed && json_object_is_type(parsed.get(), json_type_object)) {
		json_object_object_foreach(parsed.get(), key, value)
		{
			if (!json_object_is_type(value, json_type_int))
				continue;
			const char *path[] = {key, nullptr};
			// An integer arriving for a string setting of the built-in
			// level stays an integer in the runtime level and wins.
			FUZZ_CHECK(config.get_int64_at(path) == json_object_get_int64(value));
		}
	}

	qarn::config_data stored;
	FUZZ_CHECK(!qarn::pack_config(config, stored));
	qarn::qarn_config restored;
	FUZZ_CHECK(!qarn::unpack_config(restored, stored));
	FUZZ_CHECK(same_level(config, restored, qarn::config_level::RUNTIME));
}
