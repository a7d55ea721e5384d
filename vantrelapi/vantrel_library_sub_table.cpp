// The version-5 table's library sub-table: the context's library browsing
// manager for the fetch, its status and the choice of a source, and the
// page and item entries over pages the host owns (no context, no lock).

#include "qarn/app.h"
#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"
#include "util/clock.h"
#include "vantrelapi/managers/last_error.h"
#include "vantrelapi/managers/vantrel_library_manager.h"
#include "vantrelapi/sub_tables.h"
#include "vantrelapi/vantrel_context.h"

#include <optional>
#include <shared_mutex>
#include <string>

namespace {

using qarn::is_valid_vantrel_context;
using qarn::library_status;
using qarn::log_severity;

// Carries the host's library calls to the context's manager and turns the answers into C values. A
// host that must not block starts a fetch, polls its status, consumes the finished page and frees
// it; the synchronous entry runs the first three of these steps itself, polling in between. Each
// manager call goes through with_library, which holds services_mutex shared for that call alone,
// so the engine thread can drop the manager between polls. Item and string pointers handed out
// point into the page and end with it.
static_assert(static_cast<int32_t>(library_status::IDLE) == VANTREL_LIBRARY_IDLE);
static_assert(static_cast<int32_t>(library_status::PENDING) == VANTREL_LIBRARY_PENDING);
static_assert(static_cast<int32_t>(library_status::DONE) == VANTREL_LIBRARY_DONE);
static_assert(static_cast<int32_t>(library_status::FAILED) == VANTREL_LIBRARY_FAILED);
static_assert(static_cast<int32_t>(qarn::music_source_type::PLAYLIST) == VANTREL_MUSIC_SOURCE_PLAYLIST);
static_assert(static_cast<int32_t>(qarn::music_source_type::SCHEDULE) == VANTREL_MUSIC_SOURCE_SCHEDULE);

constexpr qarn::duration_ns POLL = 100 * qarn::NS_PER_MS;

qarn::qarn_ffl entry_place(const char *entry, int line)
{
	return qarn::qarn_ffl{__FILE__, entry, line, nullptr};
}

// The manager's answer, or empty without one (an older table's context,
// or the engine has dropped it on its way out).
template <class Fn>
auto with_library(vantrel *context, Fn fn)
	-> std::optional<decltype(fn(std::declval<qarn::vantrel_library_manager &>()))>
{
	// Callers check the context first, as this reads it at once. The entry is made before the lock
	// and so destroyed after it: services_mutex is released before free may delete the context
	// that holds it.
	const qarn::context_entry entry(context);
	const std::shared_lock lock(context->services_mutex);
	if (context->library_manager == nullptr)
		return std::nullopt;
	return fn(*context->library_manager);
}

qarn::ret_t no_library()
{
	return qarn::qarn_make_ret(qarn::FAIL_UNSUPPORTED, QARN_FFL, "No library browsing for this player");
}

// Without a manager there is nothing to reset and the empty answer is ignored. The lambda returns
// 0 because std::optional cannot hold void.
void reset(vantrel *context)
{
	(void)with_library(context, [](qarn::vantrel_library_manager &m) {
		m.reset();
		return 0;
	});
}

int32_t fetch_library(vantrel *context, int32_t page_size)
{
	if (!is_valid_vantrel_context(context))
		return 1;
	// Success means only that the fetch has begun; the page comes later through the status and
	// consume entries. A missing manager becomes FAIL_UNSUPPORTED, so LT records it like a refusal
	// by the manager.
	const qarn::ret_t started =
		with_library(context, [page_size](qarn::vantrel_library_manager &m) { return m.fetch_library(page_size); })
			.value_or(no_library());
	return qarn::LT(context, started, entry_place("vantrel_fetch_library", __LINE__));
}

int32_t get_library_status(vantrel *context)
{
	// An invalid context and a dropped manager both read as FAILED, so a host that polls until the
	// fetch ends does not wait on a player that is gone.
	if (!is_valid_vantrel_context(context))
		return VANTREL_LIBRARY_FAILED;
	const library_status status =
		with_library(context, [](qarn::vantrel_library_manager &m) { return m.get_status(); })
			.value_or(library_status::FAILED);
	// The static_asserts above keep this plain cast right: renumbering either enum stops the
	// build.
	return static_cast<int32_t>(status);
}

int32_t consume_library_result(vantrel *context, vantrel_library_result **out)
{
	// Cleared before the context check, so the host finds null there even when the call is refused
	// early.
	if (out != nullptr)
		*out = nullptr;
	if (!is_valid_vantrel_context(context))
		return 1;
	const qarn::ret_t taken =
		with_library(context, [out](qarn::vantrel_library_manager &m) { return m.consume_library_result(out); })
			.value_or(no_library());
	return qarn::LT(context, taken, entry_place("vantrel_consume_library_result", __LINE__));
}

// The application thread runs the fetch this would wait for, so the wait
// could never end there: refused before anything changes.
bool on_application_thread(vantrel *context)
{
	// app_mutex keeps the engine thread from dropping the application between the null check and
	// the question to its loop.
	const std::lock_guard lock(context->app_mutex);
	return context->application != nullptr && context->application->get_loop().is_executing_thread();
}

// Until the page is there (true) or the fetch failed or the engine exited
// (false, after a reset).
bool await_page(vantrel *context)
{
	for (;;) {
		// Empty stands for both an exited engine and a dropped manager. with_library takes and
		// releases the lock on each round, so the sleep below does not hold up the engine thread's
		// shutdown.
		const std::optional<library_status> status =
			context->exited.load() != 0
				? std::nullopt
				: with_library(context, [](qarn::vantrel_library_manager &m) { return m.get_status(); });
		// An empty optional compares unequal to DONE, so it falls through to the next test, which
		// checks for empty before it dereferences.
		if (status == library_status::DONE)
			return true;
		if (!status || *status == library_status::FAILED) {
			reset(context);
			return false;
		}
		// A signal does not cut the pause short.
		qarn::qarn_sleep(POLL);
	}
}

// Starts the fetch, waits in await_page and consumes the page, all on the calling thread. The wait
// has no time limit of its own: it ends with DONE, FAILED, the engine's exit or the loss of the
// manager.
int32_t fetch_library_sync(vantrel *context, int32_t page_size, vantrel_library_result **out)
{
	if (out != nullptr)
		*out = nullptr;
	if (!is_valid_vantrel_context(context))
		return 1;
	const qarn::qarn_ffl place = entry_place("vantrel_fetch_library_sync", __LINE__);
	if (out == nullptr)
		return qarn::LT(context, qarn::qarn_make_ret(qarn::FAIL_PARAM, place, "No place for the library result"),
				place);
	// Has to come before the fetch starts, so that a refused call leaves a fetch already under way
	// as it was.
	if (on_application_thread(context))
		return qarn::LT(context,
				qarn::qarn_make_ret(qarn::FAIL_UNSUPPORTED, place,
						    "Can't fetch the library synchronously on the application thread"),
				place);
	// The wait reads the context between its polls.
	const qarn::context_entry entry(context);
	const std::optional<qarn::ret_t> started =
		with_library(context, [page_size](qarn::vantrel_library_manager &m) { return m.fetch_library(page_size); });
	// A ret_t tests true when it holds a failure, so this covers both a missing manager and a
	// fetch that did not start.
	if (!started || *started) {
		reset(context);
		return 1;
	}
	// await_page has already reset the manager when it returns false.
	if (!await_page(context))
		return 1;
	const qarn::ret_t taken =
		with_library(context, [out](qarn::vantrel_library_manager &m) { return m.consume_library_result(out); })
			.value_or(no_library());
	return qarn::LT(context, taken, place);
}

// Deleting the page also ends its items, so pointers from get_library_item and the texts read
// through them must not be used afterwards.
void free_library(vantrel_library_result *page)
{
	if (page == nullptr) {
		QARN_LOG(qarn::LOG_SDK, log_severity::WARN).append_cstr("free_library called with nullptr");
		return;
	}
	delete page;
}

void reset_library(vantrel *context)
{
	if (is_valid_vantrel_context(context))
		reset(context);
}

// Gives a pointer to the element inside the page, not a copy: the host must not free it.
vantrel_music_source *get_library_item(vantrel_library_result *page, int32_t index)
{
	if (page == nullptr) {
		QARN_LOG(qarn::LOG_SDK, log_severity::WARN)
			.append_cstr("get_library_result_item called with nullptr result");
		return nullptr;
	}
	// Tested before the cast below, which would turn -1 into a huge unsigned number and log it as
	// out of range instead of negative.
	if (index < 0) {
		QARN_LOG(qarn::LOG_SDK, log_severity::WARN)
			.append_string("get_library_result_item called with negative index: " + std::to_string(index));
		return nullptr;
	}
	// With 3 items, index 2 is the last one accepted and 3 is refused.
	if (static_cast<size_t>(index) >= page->items.size()) {
		QARN_LOG(qarn::LOG_SDK, log_severity::WARN)
			.append_string("get_library_result_item called with out-of-range index: " +
				       std::to_string(index) + ", size: " + std::to_string(page->items.size()));
		return nullptr;
	}
	return &page->items[static_cast<size_t>(index)];
}

// Null gives 0, the same answer as an empty page; only the log tells them apart.
int32_t get_result_count(vantrel_library_result *page)
{
	if (page == nullptr) {
		QARN_LOG(qarn::LOG_SDK, log_severity::WARN).append_cstr("get_result_count called with nullptr");
		return 0;
	}
	return static_cast<int32_t>(page->items.size());
}

int32_t result_has_more(vantrel_library_result *page)
{
	if (page == nullptr) {
		QARN_LOG(qarn::LOG_SDK, log_severity::WARN).append_cstr("result_has_more called with nullptr");
		return 0;
	}
	return page->has_more ? 1 : 0;
}

// The text belongs to the item, so a host that needs it after freeing the page must copy it.
const char *get_music_source_id(vantrel_music_source *item)
{
	return qarn::is_valid_music_source(item) ? item->id.c_str() : nullptr;
}

const char *get_music_source_name(vantrel_music_source *item)
{
	return qarn::is_valid_music_source(item) ? item->name.c_str() : nullptr;
}

// An item that fails the check gives -1, since this entry has no null to return.
int32_t get_music_source_type(vantrel_music_source *item)
{
	return qarn::is_valid_music_source(item) ? item->type : -1;
}

const char *get_music_source_image_url(vantrel_music_source *item)
{
	return qarn::is_valid_music_source(item) ? item->image_url.c_str() : nullptr;
}

int32_t set_play_from(vantrel *context, const char *source_id, int32_t source_type, int32_t immediate)
{
	if (!is_valid_vantrel_context(context))
		return 1;
	// Capturing by reference is fine here because with_library runs the lambda before it returns.
	// Any non-zero immediate counts as true.
	const qarn::ret_t chosen = with_library(context, [&](qarn::vantrel_library_manager &m) {
					   return m.set_play_from(source_id, source_type, immediate != 0);
				   }).value_or(no_library());
	return qarn::LT(context, chosen, entry_place("vantrel_set_play_from", __LINE__));
}

} // namespace

namespace qarn {

// The values are matched to the fields by position. Several entries share a signature, such as the
// id, name and image URL getters, so swapping two of them would still compile.
const vantrel_library_api_v1 LIBRARY_API_V1 = {
	1,
	fetch_library_sync,
	fetch_library,
	get_library_status,
	consume_library_result,
	free_library,
	reset_library,
	get_library_item,
	get_result_count,
	result_has_more,
	get_music_source_id,
	get_music_source_name,
	get_music_source_type,
	get_music_source_image_url,
	set_play_from,
};

} // namespace qarn
