#pragma once

// Module "flags": the values of the declared feature flags, fetched once a
// day for the player's user context, answered from the cache, and the
// flags applied acknowledged once, quoting the resolve token of the fetch.
// The cache and its marks live in the session file.
// Application thread only: tasks, callbacks, events and evaluations.

#include "qarn/flags/flags_client.h"
#include "qarn/flags/flags_interface.h"
#include "qarn/qarn_task_manager.h"

#include <map>
#include <memory>
#include <string>

namespace qarn {

class qarn_session_interface;
class qarn_soundzone_interface;

struct qarn_flag_cache_entry {
	// Empty for an entry that only a fetch reply named.
	std::string name;
	qarn_flag_value value;
	// Wall clock of the first evaluation while the value was set; 0 before.
	time_point_ns applied_at = 0;
	bool applied = false;
	bool reported = false;
};

class qarn_auth_interface;

// What the module works through, taken in qarn_init.
struct flags_peers {
	qarn_application *app = nullptr;
	qarn_session_interface *session = nullptr;
	qarn_soundzone_interface *soundzone = nullptr;
	qarn_task_manager_interface *task_manager = nullptr;
	// Whether a fetch can be sent yet.
	qarn_auth_interface *auth = nullptr;
};

class qarn_flags final : public qarn_flags_interface {
public:
	static constexpr const char *FETCH_TASK = "flags::fetch_flags";
	static constexpr const char *REPORT_TASK = "flags::report_applied_flags";

	qarn_flags();
	~qarn_flags() override;

	[[nodiscard]] ret_t qarn_init(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_shutdown(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_event_handler(qarn_application *app, const qarn_event &event) override;
	[[nodiscard]] ret_t pack_data(google::protobuf::Any *any) override;
	[[nodiscard]] ret_t unpack_data(const google::protobuf::Any &any) override;
	json_ptr get_json() override;

	void set_flags_client(std::shared_ptr<qarn_flags_client> client) override;
	qarn_flag_value do_evaluate_flag(const std::string &name) override;

	// The task bodies; their outcome arrives through promise.
	[[nodiscard]] ret_t fetch_flags(qarn_promise *promise);
	[[nodiscard]] ret_t report_applied_flags(qarn_promise *promise);

	const std::map<std::string, qarn_flag_cache_entry> &get_cache() const noexcept { return cache; }
	const std::string &get_resolve_token() const noexcept { return resolve_token; }

	// A flag's properties text as a value: set only for an object whose
	// "enabled" is a boolean; anything else is unset, with a WARN record.
	static qarn_flag_value parse_flag_value(const std::string &properties);

private:
	void reload_user_info();
	void update_cache_from_response(const qarn_flags_client::qarn_flag_response &response);
	void ask_task(const char *name);
	static qarn_flag_cache_entry &entry_for(std::map<std::string, qarn_flag_cache_entry> &cache,
						const std::string &name);

	flags_peers peers;
	std::shared_ptr<qarn_flags_client> client;
	std::string resolve_token;
	qarn_flags_client::user_info user_info;
	std::map<std::string, qarn_flag_cache_entry> cache;
	qarn_task_def fetch_task;
	qarn_task_def report_task;
};

extern const qarn_module_descriptor flags_module_descriptor;

} // namespace qarn
