#include "vantrelapi/managers/last_error.h"

#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"

namespace qarn {

int vantrel_last_error::record(const ret_t &result, const char *file, const char *function, int line)
{
	std::lock_guard lock(mutex_);
	if (last_)
		QARN_LOG_RET(last_, LOG_CORVO, log_severity::ERROR);
	last_ = result;
	if (!result)
		return 0;
	QARN_LOG(LOG_SDK, log_severity::ERROR)
		.append_cstr("API ")
		.append_kv({"function", function ? function : "<null>"})
		.append_cstr(" ")
		.append_kv({"file", file ? file : "<null>"})
		.append_cstr(":")
		.append_kv({"line", static_cast<int32_t>(line)})
		.append_cstr(" error: '")
		.append_ret(result)
		.append_cstr("'");
	return 1;
}

int is_valid_vantrel_context(const void *context, const std::atomic<uint8_t> *started)
{
	if (context == nullptr || started == nullptr) {
		QARN_LOG(LOG_SDK, log_severity::WARN)
			.append_cstr("You must create a Vantrel context before using this API");
		return 0;
	}
	return started->load() != 0 ? 1 : 0;
}

int is_valid_music_source(const void *item)
{
	if (item != nullptr)
		return 1;
	QARN_LOG(LOG_SDK, log_severity::WARN).append_cstr("Music source is null");
	return 0;
}

} // namespace qarn
