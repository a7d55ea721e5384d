#pragma once

// Module "upgrade_corvo": every three hours asks the builds service for the
// platform's latest player build. A signed-in reply's "config" becomes the
// DMC configuration level (through the remote allow-list); its version is
// recorded and announced; a newer build than the running one is downloaded
// from the build host, when the internal upgrader is on, and handed to the
// platform's deployment step.
// Application thread only: the task, the completions, events and views.

#include "qarn/qarn_task_manager.h"
#include "qarn/request/request.h"

#include <absl/functional/any_invocable.h>

#include <cstddef>
#include <memory>
#include <string>

struct json_object;

namespace qarn {

class qarn_auth_interface;
class qarn_error_set_interface;
class qarn_request_manager_interface;
class qarn_session_interface;
struct qarn_request_builds;
struct upgrade_download;

// What the module works through, taken in qarn_init.
struct upgrade_peers {
	qarn_application *app = nullptr;
	qarn_session_interface *session = nullptr;
	qarn_task_manager_interface *task_manager = nullptr;
	qarn_auth_interface *auth = nullptr;
	qarn_error_set_interface *errors = nullptr;
	qarn_request_manager_interface *requests = nullptr;
};

class qarn_upgrade_corvo final : public qarn_module_instance {
public:
	static constexpr module_id module_slot = MODULE_UPGRADE_CORVO;
	static constexpr const char *UPGRADE_TASK = "upgrade_corvo::upgrade_task";
	static constexpr const char *BUILDS_PATH = "/remote/%s/latest";
	// A player build is a few megabytes; more is no build of ours.
	static constexpr size_t MAX_PACKAGE_BYTES = 64 * 1024 * 1024;

	qarn_upgrade_corvo();
	~qarn_upgrade_corvo() override;

	[[nodiscard]] ret_t qarn_init(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_event_handler(qarn_application *app, const qarn_event &event) override;
	[[nodiscard]] ret_t qarn_reset(qarn_application *app) override;
	[[nodiscard]] ret_t pack_data(google::protobuf::Any *any) override;
	[[nodiscard]] ret_t unpack_data(const google::protobuf::Any &any) override;
	json_ptr get_json() override;

	const std::string &get_available_version() const noexcept { return available_version; }
	const std::string &get_upgrade_link() const noexcept { return upgrade_link; }

	// The check under the task's promise; its outcome arrives through it.
	[[nodiscard]] ret_t do_upgrade(qarn_promise *promise);

private:
	[[nodiscard]] ret_t run_task(qarn_task_interface *task, qarn_promise *promise);
	[[nodiscard]] ret_t builds_done(qarn_promise *promise, ret_t result, const qarn_request_builds &request);
	void handle_dmc_response(json_object *reply);
	[[nodiscard]] ret_t upgrade_done(qarn_promise *promise, json_object *reply, bool signed_in);
	[[nodiscard]] ret_t self_upgrade(qarn_promise *promise, json_object *reply, const std::string &version);
	[[nodiscard]] ret_t handle_download(ret_t result, const upgrade_download &download);
	[[nodiscard]] ret_t perform_under(qarn_promise *promise, request_ptr request,
					  absl::AnyInvocable<ret_t(qarn_promise *, ret_t)> done);
	const qarn_config &config() const;

	upgrade_peers peers;
	std::string available_version;
	std::string upgrade_link;
	qarn_task_def task;
};

extern const qarn_module_descriptor upgrade_corvo_module_descriptor;

} // namespace qarn
