// The version-2 table's own troubles entries: the trouble module asked on
// the application thread, the host's thread waiting a bounded time.

#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/interfaces/trouble_interface.h"
#include "qarn/module.h"
#include "util/thread_role.h"
#include "vantrelapi/sub_tables.h"
#include "vantrelapi/vantrel_context.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace qarn {
namespace {

constexpr int32_t TROUBLES_OK = 0;
constexpr int32_t TROUBLES_NOT_RUNNING = 1;
constexpr int32_t TROUBLES_FAILED = 2;
constexpr int32_t TROUBLES_EMPTY = 3;

// Shared by the posted job and the waiting host thread: a job that runs
// after the host gave up writes into a result nobody reads.
struct troubles_answer {
	std::mutex mutex;
	std::condition_variable done_changed;
	bool done = false;
	ret_t result;
	std::vector<qarn_trouble_t> troubles;
};

// Posts the question; TROUBLES_OK when it is on its way.
int32_t ask(vantrel *context, const std::shared_ptr<troubles_answer> &answer, duration_ns &timeout)
{
	const std::lock_guard lock(context->app_mutex);
	qarn_application *app = context->application.get();
	qarn_trouble_interface *trouble = context->trouble_module;
	if (app == nullptr || trouble == nullptr)
		return TROUBLES_NOT_RUNNING;
	const qarn_module_instance *session = app->get_module(MODULE_SESSION);
	if (session == nullptr || session->get_state() != MODULE_INITIALISED)
		return TROUBLES_NOT_RUNNING;
	// The application thread cannot wait for itself.
	if (in_thread_role(thread_role::APPLICATION))
		return TROUBLES_FAILED;
	timeout = static_cast<duration_ns>(app->get_config().get_int("sync_api_timeout", nullptr, 15)) * NS_PER_SEC;
	ret_t posted = app->post(
		[answer, trouble]() -> ret_t {
			std::vector<qarn_trouble_t> troubles;
			ret_t result = trouble->get_troubles(troubles);
			{
				const std::lock_guard done_lock(answer->mutex);
				answer->result = result;
				answer->troubles = std::move(troubles);
				answer->done = true;
			}
			answer->done_changed.notify_all();
			return result;
		},
		QARN_FFL_TAG("vantrel_get_troubles"));
	return posted ? TROUBLES_FAILED : TROUBLES_OK;
}

vantrel_troubles *copy_troubles(const std::vector<qarn_trouble_t> &troubles)
{
	auto *out = static_cast<vantrel_troubles *>(std::calloc(1, sizeof(vantrel_troubles)));
	auto *entries = static_cast<vantrel_trouble *>(std::calloc(troubles.size(), sizeof(vantrel_trouble)));
	if (out == nullptr || entries == nullptr) {
		std::free(out);
		std::free(entries);
		return nullptr;
	}
	for (size_t i = 0; i < troubles.size(); ++i)
		entries[i] = {::strdup(troubles[i].name.c_str()), ::strdup(troubles[i].comment.c_str()),
			      troubles[i].performed ? 1 : 0, troubles[i].result ? 1 : 0, 2};
	out->troubles = entries;
	out->count = static_cast<int32_t>(troubles.size());
	return out;
}

} // namespace

int32_t get_troubles_v2_table(vantrel *context, vantrel_troubles **out)
{
	if (!is_valid_vantrel_context(context))
		return TROUBLES_NOT_RUNNING;
	if (out == nullptr)
		return TROUBLES_FAILED;
	auto answer = std::make_shared<troubles_answer>();
	duration_ns timeout = 0;
	if (const int32_t asked = ask(context, answer, timeout); asked != TROUBLES_OK)
		return asked;
	std::unique_lock lock(answer->mutex);
	if (!answer->done_changed.wait_for(lock, std::chrono::nanoseconds(timeout), [&] { return answer->done; }) ||
	    answer->result)
		return TROUBLES_FAILED;
	if (answer->troubles.empty())
		return TROUBLES_EMPTY;
	vantrel_troubles *made = copy_troubles(answer->troubles);
	if (made == nullptr)
		return TROUBLES_FAILED;
	*out = made;
	return TROUBLES_OK;
}

void free_troubles_v2_table(vantrel_troubles *troubles)
{
	if (troubles == nullptr)
		return;
	for (int32_t i = 0; i < troubles->count; ++i) {
		std::free(troubles->troubles[i].comment);
		std::free(troubles->troubles[i].name);
	}
	std::free(troubles->troubles);
	std::free(troubles);
}

} // namespace qarn
