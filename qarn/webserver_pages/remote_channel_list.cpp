#include "qarn/webserver_pages/remote_channel_list.h"

#include "qarn/app.h"
#include "qarn/channel/channel_store_interface.h"
#include "qarn/graphql/api_graphql_client.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"
#include "qarn/socket/deadline_timer.h"
#include "qarn/util/promise.h"
#include "util/thread_role.h"

#include <cctype>

namespace qarn {
namespace {

// The store's names of the channel kinds; NONE for any other text.
qarn_channel_type channel_type_of(std::string text)
{
	for (char &c : text)
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	for (const qarn_channel_type type : {qarn_channel_type::SCHEDULE, qarn_channel_type::COLLECTION})
		if (text == channel_type_name(type))
			return type;
	return qarn_channel_type::NONE;
}

// Whether a page says another follows with a cursor that moved on; last
// takes the new cursor.
bool next_cursor(const qarn_page_info &info, std::string &last)
{
	if (!info.has_next_page)
		return false;
	const std::string cursor = info.end_cursor.value_or("");
	if (cursor.empty() || cursor == last) {
		QARN_LOG(LOG_WEBSERVER, log_severity::WARN)
			.append_cstr("The channel list repeated or lacks its cursor, fetch stopped: ")
			.append_kv({"cursor", cursor});
		return false;
	}
	last = cursor;
	return true;
}

} // namespace

remote_channel_list::remote_channel_list(remote_channel_peers peers) : peers_(std::move(peers)) {}

remote_channel_list::~remote_channel_list()
{
	if (timer_)
		timer_->cancel();
}

ret_t remote_channel_list::fetch_remote_channel_list()
{
	QARN_ASSERT_APPLICATION_THREAD();
	QARN_LOG(LOG_WEBSERVER, log_severity::INFO).append_cstr("Fetching remote collection list");
	records_.clear();
	pages_taken_ = 0;
	playlists_cursor_.clear();
	schedules_cursor_.clear();
	return fetch_remote_channel_list_page(PAGE_SIZE, "", PAGE_SIZE, "");
}

ret_t remote_channel_list::fetch_remote_channel_list_page(int32_t playlists_first, const std::string &playlists_after,
				      int32_t schedules_first, const std::string &schedules_after)
{
	QARN_ASSERT_APPLICATION_THREAD();
	const std::string account = peers_.soundzone != nullptr ? peers_.soundzone->get_account_id() : std::string();
	if (peers_.graphql.session == nullptr || account.empty())
		return QARN_RET(FAIL_UNAVAILABLE, "soundzone or account id is not available yet!");
	auto *root = new qarn_root_promise(
		[](qarn_root_promise *, const ret_t &result) {
			if (result)
				log_ret(result, LOG_CORVO, log_severity::WARN,
					qarn_ffl{__FILE__, "fetch_remote_channel_list_page", __LINE__, nullptr});
		},
		QARN_FFL);
	std::weak_ptr<remote_channel_list> weak = weak_from_this();
	qarn_api_graphql_client graphql(peers_.graphql);
	graphql.query_music_library(
		root, account, playlists_first, playlists_after, schedules_first, schedules_after,
		peers_.soundzone->get_iso_country(),
		[weak](qarn_promise *, qarn_music_library library) -> ret_t {
			if (const auto self = weak.lock())
				self->take_page(library);
			return {};
		},
		[](qarn_promise *, ret_t failure) { return failure; }, "remote_channel_list", QARN_FFL);
	root->resolve({});
	return {};
}

void remote_channel_list::take_page(const qarn_music_library &library)
{
	if (library.playlists)
		for (const qarn_playlist_edge &edge : library.playlists->edges)
			if (edge.node)
				records_.push_back({edge.node->id, edge.node->name, "collection", edge.node->present_as});
	if (library.schedules)
		for (const qarn_schedule_edge &edge : library.schedules->edges)
			if (edge.node)
				records_.push_back({edge.node->id, edge.node->name, "schedule", ""});
	++pages_taken_;
	const bool more_playlists = library.playlists && next_cursor(library.playlists->page_info, playlists_cursor_);
	const bool more_schedules = library.schedules && next_cursor(library.schedules->page_info, schedules_cursor_);
	if (!more_playlists && !more_schedules)
		return;
	if (pages_taken_ >= MAX_PAGES) {
		QARN_LOG(LOG_WEBSERVER, log_severity::WARN)
			.append_cstr("The channel list has more pages than ")
			.append_kv({"max_pages", MAX_PAGES})
			.append_cstr(", fetch stopped");
		return;
	}
	const ret_t r = fetch_remote_channel_list_page(more_playlists ? PAGE_SIZE : -1, more_playlists ? playlists_cursor_ : "",
				   more_schedules ? PAGE_SIZE : -1, more_schedules ? schedules_cursor_ : "");
	if (r)
		QARN_LOG_RET(r, LOG_WEBSERVER, log_severity::WARN);
}

ret_t remote_channel_list::preload_remote_channel_list()
{
	QARN_ASSERT_APPLICATION_THREAD();
	if (peers_.channels == nullptr)
		return QARN_RET(FAIL, "Unable to get collection_db");
	pending_.assign(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(std::min(records_.size(), MAX_PRELOAD)));
	if (!preloading_ && !pending_.empty()) {
		preloading_ = true;
		std::weak_ptr<remote_channel_list> weak = weak_from_this();
		return peers_.app->post(
			[weak]() -> ret_t {
				if (const auto self = weak.lock())
					self->preload_next();
				return {};
			},
			QARN_FFL);
	}
	return {};
}

void remote_channel_list::preload_next()
{
	if (pending_.empty()) {
		preloading_ = false;
		return;
	}
	const remote_channel record = std::move(pending_.front());
	pending_.pop_front();
	if (ret_t r = preload_one(record))
		QARN_LOG_RET(r, LOG_WEBSERVER, log_severity::WARN);
	if (pending_.empty()) {
		preloading_ = false;
		return;
	}
	// The store's channel work starts a second apart, from a timer instead
	// of a sleep, so the loop goes on with its other work meanwhile.
	std::weak_ptr<remote_channel_list> weak = weak_from_this();
	auto next = [weak] {
		if (const auto self = weak.lock())
			self->preload_next();
	};
	if (peers_.run_after) {
		peers_.run_after(PRELOAD_SPACING, std::move(next));
		return;
	}
	if (!timer_)
		timer_ = make_deadline_timer(peers_.app->get_loop(), "remote_channel_preload", QARN_FFL);
	timer_->async_wait_after(PRELOAD_SPACING, [next = std::move(next)](const ret_t &fired) {
		if (!fired)
			next();
	});
}

ret_t remote_channel_list::preload_one(const remote_channel &record)
{
	QARN_ASSERT_APPLICATION_THREAD();
	const qarn_channel_type type = channel_type_of(record.type);
	if (type == qarn_channel_type::NONE)
		return QARN_RET(FAIL, "uknown chan type");
	if (peers_.channels == nullptr)
		return QARN_RET(FAIL, "Unable to get collection_db");
	if (const auto stored = peers_.channels->get_channel(record.id)) {
		if (stored->count_tracks() == 0)
			stored->doregister();
		return {};
	}
	if (peers_.channels->get_or_create(record.id, type) == nullptr)
		return QARN_RET(FAIL, "failed to load remote channel");
	return {};
}

} // namespace qarn
