#include "qarn/config_pack.h"

#include "protos/module-data/module_data.pb.h"
#include "qarn/config.h"
#include "qarn/config_remote.h"
#include "qarn/log/log.h"
#include "util/json.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace qarn {
namespace {

// In the order of the record's fields.
constexpr std::array<config_level, 6> persisted_levels{
	config_level::DEVICE,  config_level::SOUNDZONE, config_level::LOCATION,
	config_level::ACCOUNT, config_level::RUNTIME,   config_level::DMC,
};

// Where the refused members of a refiltered level are said to come from;
// null for the device's own level.
constexpr std::array<const char *, 6> stored_sources{
	"the stored device level",  "the stored sound zone level", "the stored location level",
	"the stored account level", nullptr,			     "the stored build check level",
};

// A stored level as the door reads it, null when there is none. A level an
// earlier reader took may hold a number no reader holds now (json-c writes a
// number back as its text came, 1e400 included): the rest of it is the
// user's settings, so it is read without those numbers, and said so. A
// level that is no object even so is damage in the file, dropped with a
// record; the other levels are still worth restoring.
json_ptr read_stored_level(const std::string &text, config_level level)
{
	if (text.empty())
		return nullptr;
	json_ptr parsed = json_parse_string(text);
	if (!parsed) {
		size_t left_out = 0;
		parsed = json_parse_string(json_text_without_misread_numbers(text, left_out));
		if (parsed && json_object_is_type(parsed.get(), json_type_object))
			QARN_LOG(LOG_SESSION, log_severity::WARN)
				.append_cstr("Stored config level ")
				.append_kv({"level", static_cast<int32_t>(level)})
				.append_cstr(" read without the numbers no reader holds: ")
				.append_kv({"numbers", static_cast<uint64_t>(left_out)});
	}
	if (!json_object_is_type(parsed.get(), json_type_object)) {
		QARN_LOG(LOG_SESSION, log_severity::ERROR)
			.append_cstr("Stored config level is not an object: ")
			.append_kv({"level", static_cast<int32_t>(level)});
		return nullptr;
	}
	return parsed;
}

} // namespace

[[nodiscard]] ret_t pack_config(const qarn_config &config, config_data &data)
{
	const std::vector<std::string> texts = config.get_level_texts(persisted_levels);
	data.set_device_config(texts[0]);
	data.set_sz_config(texts[1]);
	data.set_location_config(texts[2]);
	data.set_account_config(texts[3]);
	data.set_runtime_config(texts[4]);
	data.set_dmc_config(texts[5]);
	return {};
}

[[nodiscard]] ret_t unpack_config(qarn_config &config, const config_data &data, remote_levels remote)
{
	const std::array<const std::string *, 6> stored{
		&data.device_config(),  &data.sz_config(),	    &data.location_config(),
		&data.account_config(), &data.runtime_config(), &data.dmc_config(),
	};
	std::vector<std::pair<config_level, json_ptr>> objects;
	for (size_t i = 0; i < stored.size(); ++i) {
		json_ptr parsed = read_stored_level(*stored[i], persisted_levels[i]);
		if (!parsed)
			continue;
		if (remote == remote_levels::refiltered && stored_sources[i] != nullptr)
			parsed = filter_remote_settings(config, parsed.get(), stored_sources[i], persisted_levels[i]);
		objects.emplace_back(persisted_levels[i], std::move(parsed));
	}
	return config.merge_into_levels(objects);
}

} // namespace qarn
