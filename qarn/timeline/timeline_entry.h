#pragma once

// One track placed on the zone's timeline: scheduled, playing or played.

#include "qarn/channel/channel_type.h"
#include "qarn/collection/loudness_info.h"
#include "qarn/playback_event/playback_event_container.h"
#include "qarn/playback_client/playback_item_origin.h"
#include "qarn/http/url.h"
#include "qarn/timeline/shuffle_score.h"
#include "qarn/timeline/timeline_flag.h"
#include "qarn/track/bitrate.h"
#include "qarn/track/content_provider.h"
#include "qarn/track/track_id.h"
#include "qarn/util/jwt.h"
#include "util/clock.h"
#include "util/json_ptr.h"

#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace qarn {

class qarn_timezone_interface;
class qarn_track;
class qarn_track_db_interface;
class timeline_entry_data;

// The play-context position the scheduler returns to when it rewinds the
// future. (rewind_context is the name of its stored message.)
struct qarn_rewind_context {
	uint32_t collection_hash = 0;
	uint32_t slot_hash = 0;
	int32_t change_id = 0;
	int32_t position = 0;

	friend bool operator==(const qarn_rewind_context &, const qarn_rewind_context &) = default;
};

// The back-end datum an entry is reported under: the playback token of a
// playback-plan entry (vesk), or the scrobble id of a locally scheduled one
// (radio).
using vesk_data = qarn_jwt_token;
using radio_data = std::string;
using config_dependent_data = std::variant<vesk_data, radio_data>;

struct radio_entry_t {
	explicit radio_entry_t() = default;
};
inline constexpr radio_entry_t radio_entry{};

namespace detail {

// Times from stored data may be anything; sums saturate instead of
// overflowing.
inline int64_t timeline_time_add(int64_t a, int64_t b) noexcept
{
	int64_t sum;
	if (!__builtin_add_overflow(a, b, &sum))
		return sum;
	return b > 0 ? INT64_MAX : INT64_MIN;
}

inline int64_t timeline_time_sub(int64_t a, int64_t b) noexcept
{
	int64_t diff;
	if (!__builtin_sub_overflow(a, b, &diff))
		return diff;
	return b < 0 ? INT64_MAX : INT64_MIN;
}

} // namespace detail

// An optional URL kept behind a pointer: a parsed URL is 200 bytes, most
// entries carry none, and the window keeps hundreds of entries, so an empty
// one costs a pointer. Reads and assigns as std::optional<http::url> does.
class qarn_entry_url {
public:
	qarn_entry_url() = default;
	qarn_entry_url(const qarn_entry_url &other) { *this = other; }
	qarn_entry_url &operator=(const qarn_entry_url &other)
	{
		if (this != &other)
			assign(other.url_.get());
		return *this;
	}
	qarn_entry_url(qarn_entry_url &&) noexcept = default;
	qarn_entry_url &operator=(qarn_entry_url &&) noexcept = default;

	qarn_entry_url &operator=(const std::optional<http::url> &url)
	{
		assign(url ? &*url : nullptr);
		return *this;
	}
	qarn_entry_url &operator=(http::url url)
	{
		url_ = std::make_unique<http::url>(std::move(url));
		return *this;
	}

	bool has_value() const noexcept { return url_ != nullptr; }
	explicit operator bool() const noexcept { return has_value(); }
	const http::url &operator*() const noexcept { return *url_; }
	const http::url *operator->() const noexcept { return url_.get(); }
	operator std::optional<http::url>() const
	{
		return url_ ? std::optional<http::url>(*url_) : std::nullopt;
	}

private:
	// A copy into an entry that has a URL already reuses its block.
	void assign(const http::url *url)
	{
		if (url == nullptr)
			url_.reset();
		else if (url_)
			*url_ = *url;
		else
			url_ = std::make_unique<http::url>(*url);
	}

	std::unique_ptr<http::url> url_;
};

// A value: copying clones the playback events. No lock of its own: entries in
// a shared window are touched only under that window's lock.
class qarn_timeline_entry {
public:
	static constexpr size_t COLLECTION_ID_SIZE = 257;
	static constexpr size_t CHANNEL_NAME_SIZE = 128;
	static constexpr size_t CHANNEL_ID_SIZE = 256;
	static constexpr size_t CONTENT_TYPE_SIZE = 128;
	static constexpr size_t INLINE_ARTISTS = 5;

	// Vesk data with an empty token: the playback plan's entries.
	qarn_timeline_entry() = default;
	// Radio data with an empty scrobble id: the scheduler's entries.
	explicit qarn_timeline_entry(radio_entry_t) : config_data(radio_data{}) {}
	explicit qarn_timeline_entry(config_dependent_data data) : config_data(std::move(data)) {}

	// False and no change when every bit was set already (or mask is empty).
	bool set_flags(timeline_flag mask) noexcept;
	// False and no change when none of the bits was set.
	bool clear_flags(timeline_flag mask) noexcept;
	bool has_flags(timeline_flag mask) const noexcept { return (flags & mask) == mask; }
	bool has_any_flags(timeline_flag mask) const noexcept { return any(flags & mask); }
	bool has_no_flags(timeline_flag mask) const noexcept { return !any(flags & mask); }
	timeline_flag get_flags() const noexcept { return flags; }
	void reset_flags() noexcept { flags = timeline_flag::None; }

	duration_ns get_duration() const noexcept { return duration; }
	double get_duration_seconds() const noexcept { return static_cast<double>(duration) / 1e9; }
	// Never before playback_start, whatever start_offset says.
	time_point_ns get_end_time() const noexcept;

	// Points the entry at another track: identity, artists, album and
	// duration from the record, the provider and bitrate given, the
	// scheduling members and flags cleared (Cached set when cached). The
	// loudness, events, item data, origin and back-end datum stay.
	void set_track(const qarn_track &track, content_provider_id provider, bitrate_t rate);

	// Sets ScrobblePending on a vesk entry with a Pending playback event;
	// never clears it.
	void update_scrobble_pending();

	// The members that say which track was scheduled where and how, and the
	// flags. Texts, events, item data and the back-end datum take no part.
	friend bool operator==(const qarn_timeline_entry &a, const qarn_timeline_entry &b) noexcept;

	// The stored form. Fixed-size texts too long for their buffers read as
	// empty (logged); unknown enumeration values read as their defaults.
	void pack_data(timeline_entry_data &out) const;
	static qarn_timeline_entry unpack_data(const timeline_entry_data &in);

	// The view of the web interface and the state views, local times in the
	// zone; with a track database also its view of the track.
	json_ptr get_json(const qarn_timezone_interface &tz, qarn_track_db_interface *track_db) const;

	qarn_track_id track_id;
	char collection_id[COLLECTION_ID_SIZE]{};
	uint32_t collection_id_hash = 0;
	char channel_name[CHANNEL_NAME_SIZE]{};
	char channel_id[CHANNEL_ID_SIZE]{};
	qarn_channel_type channel_type = qarn_channel_type::NONE;
	absl::InlinedVector<uint32_t, INLINE_ARTISTS> artist_hashes;
	uint32_t album_hash = 0;
	qarn_rewind_context rewind_ctx;
	duration_ns duration = 0;
	// Wall-clock time (qarn_now's clock).
	time_point_ns playback_start = 0;
	int32_t collection_index = 0;
	// play_order_t, or a number without a meaning.
	int32_t play_order = 0;
	// OndemandTrackType: 0 none, 1 play from, 2 play from any, 3 queue.
	int32_t ondemand = 0;
	qarn_shuffle_score score;
	duration_ns played_time = 0;
	uint32_t timeline_hash = 0;
	loudness_info loudness;
	bitrate_t bitrate = bitrate_t::NA;
	content_provider_id content_provider = content_provider_id::NONE;
	char content_type[CONTENT_TYPE_SIZE]{};
	std::string player_version;
	qarn_playback_event_container playback_events;
	// track_search_result of the scheduler.
	int32_t scheduler_result = 0;
	std::optional<std::string> item_id;
	qarn_entry_url audio_url;
	qarn_entry_url image_url;
	duration_ns start_offset = 0;
	std::string title;
	std::string description;
	std::optional<float> gain;
	std::optional<playback_item_origin> origin;
	config_dependent_data config_data;
	timeline_flag flags = timeline_flag::None;
	// Stopped by the engine while the DSP chain still holds its end: not
	// reported until the output has played that end or the player quits.
	// Not stored: after a kill the entry is reported with the saved state's
	// played time.
	bool end_in_chain = false;
};

// Typed access to the back-end datum, for the classes that handle one kind of
// entry.
class qarn_timeline_entry_data_vesk_accessor {
public:
	static bool has_vesk_data(const qarn_timeline_entry &entry) noexcept;
	// Null for radio entries.
	static const vesk_data *get_vesk_data(const qarn_timeline_entry &entry) noexcept;
	static vesk_data *get_vesk_data(qarn_timeline_entry &entry) noexcept;
	static std::optional<vesk_data> copy_vesk_data(const qarn_timeline_entry &entry);
};

class qarn_timeline_entry_data_radio_accessor {
public:
	static bool has_radio_data(const qarn_timeline_entry &entry) noexcept;
	// Null for vesk entries.
	static const radio_data *get_radio_data(const qarn_timeline_entry &entry) noexcept;
	static radio_data *get_radio_data(qarn_timeline_entry &entry) noexcept;
	static std::optional<radio_data> copy_radio_data(const qarn_timeline_entry &entry);
};

std::string timeline_entry_flags_to_string(const qarn_timeline_entry &entry);
std::string timeline_entry_flags_to_html(const qarn_timeline_entry &entry);
json_ptr timeline_entry_flags_to_json(const qarn_timeline_entry &entry);

} // namespace qarn
