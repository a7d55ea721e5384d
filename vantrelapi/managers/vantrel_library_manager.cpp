#include "vantrelapi/managers/vantrel_library_manager.h"

#include "corvo-state/sequencing_service.h"
#include "protos/shared/enums.pb.h"
#include "qarn/graphql/api_graphql_client.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/util/promise.h"
#include "qarn/util/random.h"
#include "vantrelapi/managers/call_service.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <mutex>
#include <optional>

namespace qarn {

using corvo_state::SequencingServiceBase;

namespace {

// Where paging stands: after which cursor each list goes on, and whether
// it is asked for at all.
struct paging {
	std::string playlist_cursor;
	std::string schedule_cursor;
	bool include_playlists = true;
	bool include_schedules = true;
};

std::string teaser_of(const std::optional<qarn_library_display> &display)
{
	if (display && display->image && display->image->sizes && display->image->sizes->teaser)
		return *display->image->sizes->teaser;
	return {};
}

// One list of the reply into the page: its items appended, its cursor and
// has-more in place of the asked ones when the reply holds the list.
template <class Connection>
void add_list(const std::optional<Connection> &list, int32_t type, vantrel_library_result &page,
	      std::string &cursor, bool &has_more)
{
	if (!list)
		return;
	has_more = list->page_info.has_next_page;
	cursor = list->page_info.end_cursor.value_or(std::string());
	for (const auto &edge : list->edges)
		if (edge.node)
			page.items.push_back({edge.node->id, edge.node->name, type, teaser_of(edge.node->display)});
}

const char *yes_no(bool value)
{
	return value ? "true" : "false";
}

} // namespace

struct vantrel_library_manager::core {
	core(qarn_application *application, vantrel_library_manager_peers peers,
	     std::shared_ptr<corvo_state::sequencing_service> service)
		: app(application), soundzone(peers.soundzone), client(peers.graphql), gate(std::move(peers.gate)),
		  sequencing(std::move(service))
	{
	}

	qarn_application *const app;
	qarn_soundzone_interface *const soundzone;
	qarn_api_graphql_client client;
	const std::shared_ptr<call_gate> gate;
	const std::shared_ptr<corvo_state::sequencing_service> sequencing;

	std::mutex mutex;
	library_status status = library_status::IDLE;
	std::unique_ptr<vantrel_library_result> result;
	bool fetch_active = false;
	uint32_t post_id = 0;
	paging next;

	bool is_current(uint32_t id) const { return fetch_active && post_id == id; }
};

namespace {

using core = vantrel_library_manager::core;

ret_t on_library(core &c, uint32_t id, const paging &asked, const qarn_music_library &library)
{
	{
		const std::lock_guard lock(c.mutex);
		if (!c.is_current(id)) {
			QARN_LOG(LOG_SDK, log_severity::INFO)
				.append_cstr("Received library fetch result for stale post id, ignore on_response callback");
			return {};
		}
	}
	auto page = std::make_unique<vantrel_library_result>();
	paging next = asked;
	bool playlists_more = asked.include_playlists;
	bool schedules_more = asked.include_schedules;
	add_list(library.playlists, static_cast<int32_t>(music_source_type::PLAYLIST), *page, next.playlist_cursor,
		 playlists_more);
	add_list(library.schedules, static_cast<int32_t>(music_source_type::SCHEDULE), *page, next.schedule_cursor,
		 schedules_more);
	page->has_more = playlists_more || schedules_more;
	next.include_playlists = playlists_more;
	next.include_schedules = schedules_more;
	QARN_LOG(LOG_SDK, log_severity::DEBUG)
		.append_string(fmt::format("fetch_library success: item_count={}, playlists_has_more={}, "
					   "schedules_has_more={}, playlist_cursor='{}', schedule_cursor='{}'",
					   page->items.size(), yes_no(playlists_more), yes_no(schedules_more),
					   next.playlist_cursor, next.schedule_cursor));
	const std::lock_guard lock(c.mutex);
	if (!c.is_current(id)) {
		QARN_LOG(LOG_SDK, log_severity::INFO)
			.append_cstr("Received library fetch result for stale post id, ignore writing result");
		return {};
	}
	c.result = std::move(page);
	c.status = library_status::DONE;
	c.next = std::move(next);
	return {};
}

// A failure of a fetch that a reset has made stale is left alone: it
// would otherwise mark the fetch that follows the reset as failed.
ret_t on_failure(core &c, uint32_t id, const ret_t &failure)
{
	QARN_LOG(LOG_SDK, log_severity::WARN).append_cstr("Fetch_library failed ").append_ret(failure);
	const std::lock_guard lock(c.mutex);
	if (!c.is_current(id)) {
		QARN_LOG(LOG_SDK, log_severity::INFO)
			.append_cstr("Received library fetch failure for stale post id, ignore on_error callback");
		return failure;
	}
	c.result.reset();
	c.status = library_status::FAILED;
	return failure;
}

void run_fetch(const std::shared_ptr<core> &c, int32_t page_size, uint32_t id, const paging &asked)
{
	auto *root = new qarn_root_promise(
		[](qarn_root_promise *, const ret_t &result) {
			if (result)
				QARN_LOG_RET(result, LOG_CORVO, log_severity::WARN);
		},
		QARN_FFL);
	const std::string account = c->soundzone != nullptr ? c->soundzone->get_account_id() : std::string();
	const std::string market = c->soundzone != nullptr ? c->soundzone->get_iso_country() : std::string();
	std::weak_ptr<core> weak = c;
	c->client.query_music_library(
		root, account, asked.include_playlists ? page_size : -1, asked.playlist_cursor,
		asked.include_schedules ? page_size : -1, asked.schedule_cursor, market,
		[weak, id, asked](qarn_promise *, qarn_music_library library) -> ret_t {
			const std::shared_ptr<core> held = weak.lock();
			return held ? on_library(*held, id, asked, library) : ret_t{};
		},
		[weak, id](qarn_promise *, ret_t failure) -> ret_t {
			const std::shared_ptr<core> held = weak.lock();
			return held ? on_failure(*held, id, failure) : failure;
		},
		std::string(), QARN_FFL);
	root->resolve({});
}

} // namespace

vantrel_library_manager::vantrel_library_manager(qarn_application *app, vantrel_library_manager_peers peers,
						 std::shared_ptr<corvo_state::sequencing_service> sequencing)
	: core_(std::make_shared<core>(app, peers, std::move(sequencing)))
{
}

vantrel_library_manager::~vantrel_library_manager() = default;

ret_t vantrel_library_manager::fetch_library(int32_t page_size)
{
	const uint32_t id = global_random().next_uint32();
	paging asked;
	{
		const std::lock_guard lock(core_->mutex);
		if (core_->status == library_status::PENDING)
			return qarn_make_ret(FAIL_BEING_FETCHED, QARN_FFL,
					     "An operation is pending, call to fetch library ignored");
		if (core_->status != library_status::IDLE)
			return qarn_make_ret(
				FAIL, QARN_FFL,
				"A result is pending, call consume_library_result() before starting a new fetch");
		core_->status = library_status::PENDING;
		core_->fetch_active = true;
		core_->post_id = id;
		asked = core_->next;
	}
	std::weak_ptr<core> weak = core_;
	ret_t posted = core_->app->post(
		[weak, page_size, id, asked]() -> ret_t {
			if (const std::shared_ptr<core> held = weak.lock())
				run_fetch(held, page_size, id, asked);
			return {};
		},
		QARN_FFL);
	if (!posted)
		return {};
	const std::lock_guard lock(core_->mutex);
	core_->status = library_status::FAILED;
	return qarn_make_ret(FAIL, QARN_FFL,
			     fmt::format("Failed to post library fetch task to app thread: {}", ret_to_string(posted)));
}

library_status vantrel_library_manager::get_status()
{
	const std::lock_guard lock(core_->mutex);
	return core_->status;
}

ret_t vantrel_library_manager::consume_library_result(vantrel_library_result **out)
{
	if (out == nullptr)
		return qarn_make_ret(FAIL_PARAM, QARN_FFL, "No place for the library result");
	*out = nullptr;
	const std::lock_guard lock(core_->mutex);
	const library_status status = core_->status;
	if (status != library_status::DONE && status != library_status::FAILED)
		return qarn_make_ret(FAIL, QARN_FFL,
				     fmt::format("No completed request available, current status: {}",
						 static_cast<int32_t>(status)));
	core_->status = library_status::IDLE;
	if (!core_->result)
		return qarn_make_ret(FAIL, QARN_FFL, "Library fetch failed");
	*out = core_->result.release();
	return {};
}

void vantrel_library_manager::reset()
{
	const std::lock_guard lock(core_->mutex);
	core_->result.reset();
	core_->fetch_active = false;
	core_->status = library_status::IDLE;
	core_->next = paging{};
}

ret_t vantrel_library_manager::set_play_from(const char *source_id, int32_t source_type, bool immediate)
{
	if (source_id == nullptr)
		return qarn_make_ret(FAIL_PARAM, QARN_FFL, "No source id");
	PlaybackSourceType type = PLAYBACK_SOURCE_TYPE_UNKNOWN;
	if (source_type == static_cast<int32_t>(music_source_type::PLAYLIST))
		type = PLAYBACK_SOURCE_TYPE_PLAYLIST;
	else if (source_type == static_cast<int32_t>(music_source_type::SCHEDULE))
		type = PLAYBACK_SOURCE_TYPE_SCHEDULE;
	else
		return qarn_make_ret(FAIL, QARN_FFL, "Unknown source type");
	corvo_state::AssignSourceRequest request;
	request.set_source_id(source_id);
	request.set_source_type(type);
	request.set_immediate(immediate);
	auto outcome = call_blocking<SequencingServiceBase>(*core_->app, core_->sequencing,
							     &SequencingServiceBase::AssignSource, std::move(request),
							     call_deadline::after(core_->gate, TIMEOUT_MS));
	if (outcome.error)
		log_sdk_error(fmt::sprintf("Failed to set play from, error: %s", outcome.error->get_message()));
	return outcome.error;
}

} // namespace qarn
