#pragma once

// What the player did, for the remote playback service to learn: a track
// started or stopped, playback paused or resumed, a seek, a volume or a play
// order change. Each event is owned by one container and copied by clone().

#include "util/clock.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

namespace qarn {

class playback_event_data;

// How far an event has been reported. Reporting is stored as Pending, so a
// report still out at a restart is sent again.
enum class scrobble_status_t : int32_t {
	Pending = 0,
	Reporting = 1,
	Scrobbled = 2,
	Failed = 3,
};

// Why a track stopped; numbered as stored. An event keeps the number it was
// given or read, in range or not.
enum class TransitionReason : int32_t {
	AppShutdown = 0,
	ErrorDownload = 1,
	ErrorPlayback = 2,
	OK = 3,
	SkippedByApp = 4,
	SkippedByUser = 5,
	Unknown = 6,
};

// The name of a stop reason; "Unknown" for a number outside the table.
const char *transition_reason_name(int32_t reason) noexcept;

class qarn_playback_event {
public:
	virtual ~qarn_playback_event() = default;

	// Same kind and same content, id and status included.
	virtual bool equals(const qarn_playback_event &other) const = 0;
	// Fills the message's member for the kind; callers pack into a fresh message.
	virtual void pack(playback_event_data &out) const = 0;
	virtual std::unique_ptr<qarn_playback_event> clone() const = 0;
	// The form the remote playback report sends: {"<kind>": {fields, "time",
	// "replyTo"}} with lower camel-case keys; null for the base.
	virtual nlohmann::json to_json() const;

	// The event the message holds; empty (and a WARN record) when it holds
	// no kind this player knows.
	static std::unique_ptr<qarn_playback_event> unpack_data(const playback_event_data &in);

	// -1 until a container takes the event.
	int32_t id = -1;
	scrobble_status_t scrobble_status = scrobble_status_t::Pending;
	time_point_ns time = 0;
	// Absent and empty differ in memory; the stored form keeps only a
	// non-empty text.
	std::optional<std::string> reply_to;

protected:
	qarn_playback_event() = default;
	qarn_playback_event(time_point_ns time, std::optional<std::string> reply_to)
		: time(time), reply_to(std::move(reply_to))
	{
	}
	qarn_playback_event(const qarn_playback_event &) = default;
	qarn_playback_event &operator=(const qarn_playback_event &) = default;

	bool same_base(const qarn_playback_event &other) const noexcept
	{
		return id == other.id && scrobble_status == other.scrobble_status && time == other.time &&
		       reply_to == other.reply_to;
	}
};

// The kinds share equality and cloning through this base.
template <typename Kind>
class qarn_playback_event_kind : public qarn_playback_event {
public:
	using qarn_playback_event::qarn_playback_event;

	bool equals(const qarn_playback_event &other) const final
	{
		const auto *same = dynamic_cast<const Kind *>(&other);
		return same != nullptr && same_base(*same) && same->fields() == static_cast<const Kind &>(*this).fields();
	}
	std::unique_ptr<qarn_playback_event> clone() const final
	{
		return std::make_unique<Kind>(static_cast<const Kind &>(*this));
	}
};

// A change of play order, in the scheduler's numbering (play_order_t).
class qarn_playback_event_order final : public qarn_playback_event_kind<qarn_playback_event_order> {
public:
	qarn_playback_event_order(int32_t order, time_point_ns time, std::optional<std::string> reply_to)
		: qarn_playback_event_kind(time, std::move(reply_to)), order(order)
	{
	}
	void pack(playback_event_data &out) const override;
	nlohmann::json to_json() const override;
	auto fields() const { return std::tie(order); }

	int32_t order;
};

class qarn_playback_event_volume final : public qarn_playback_event_kind<qarn_playback_event_volume> {
public:
	qarn_playback_event_volume(int32_t volume_percent, time_point_ns time, std::optional<std::string> reply_to)
		: qarn_playback_event_kind(time, std::move(reply_to)), volume_percent(volume_percent)
	{
	}
	void pack(playback_event_data &out) const override;
	nlohmann::json to_json() const override;
	auto fields() const { return std::tie(volume_percent); }

	int32_t volume_percent;
};

class qarn_playback_event_start final : public qarn_playback_event_kind<qarn_playback_event_start> {
public:
	qarn_playback_event_start(time_point_ns time, duration_ns position, std::optional<std::string> reply_to)
		: qarn_playback_event_kind(time, std::move(reply_to)), position(position)
	{
	}
	void pack(playback_event_data &out) const override;
	nlohmann::json to_json() const override;
	auto fields() const { return std::tie(position); }

	duration_ns position;
};

class qarn_playback_event_pause final : public qarn_playback_event_kind<qarn_playback_event_pause> {
public:
	qarn_playback_event_pause(time_point_ns time, bool paused, duration_ns position,
				  std::optional<std::string> reply_to)
		: qarn_playback_event_kind(time, std::move(reply_to)), paused(paused), position(position)
	{
	}
	void pack(playback_event_data &out) const override;
	nlohmann::json to_json() const override;
	auto fields() const { return std::tie(paused, position); }

	bool paused;
	duration_ns position;
};

class qarn_playback_event_stop final : public qarn_playback_event_kind<qarn_playback_event_stop> {
public:
	qarn_playback_event_stop(time_point_ns time, duration_ns position, int32_t reason,
				 std::optional<std::string> reply_to)
		: qarn_playback_event_kind(time, std::move(reply_to)), position(position), reason(reason)
	{
	}
	void pack(playback_event_data &out) const override;
	nlohmann::json to_json() const override;
	auto fields() const { return std::tie(position, reason); }

	duration_ns position;
	// A TransitionReason, or whatever number was stored.
	int32_t reason;
};

class qarn_playback_event_position final : public qarn_playback_event_kind<qarn_playback_event_position> {
public:
	qarn_playback_event_position(time_point_ns time, duration_ns from_position, duration_ns to_position,
				     std::optional<std::string> reply_to)
		: qarn_playback_event_kind(time, std::move(reply_to)), from_position(from_position),
		  to_position(to_position)
	{
	}
	void pack(playback_event_data &out) const override;
	nlohmann::json to_json() const override;
	auto fields() const { return std::tie(from_position, to_position); }

	duration_ns from_position;
	duration_ns to_position;
};

} // namespace qarn
