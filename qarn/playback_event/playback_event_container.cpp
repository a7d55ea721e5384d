#include "qarn/playback_event/playback_event_container.h"

#include "protos/module-data/module_data.pb.h"

#include <algorithm>
#include <limits>

namespace qarn {

qarn_playback_event_container::qarn_playback_event_container(const qarn_playback_event_container &other)
	: next_id_(other.next_id_)
{
	events_.reserve(other.events_.size());
	for (const event_ptr &event : other.events_)
		events_.push_back(event->clone());
}

qarn_playback_event_container &qarn_playback_event_container::operator=(const qarn_playback_event_container &other)
{
	if (this != &other)
		*this = qarn_playback_event_container(other);
	return *this;
}

void qarn_playback_event_container::add(event_ptr event)
{
	event->id = next_id_;
	// Only a damaged stored id gets this far; ids then repeat, nothing overflows.
	if (next_id_ < std::numeric_limits<int32_t>::max())
		++next_id_;
	// Room is made first by events whose report is over, sent or refused
	// (a refused one is never sent again); only when none is left does the
	// oldest still to be reported go, counted as an overflow. A service
	// that never takes the reports must not grow the list without end.
	while (events_.size() >= MAX_EVENTS) {
		const auto done = std::find_if(events_.begin(), events_.end(), [](const event_ptr &held) {
			return held->scrobble_status == scrobble_status_t::Scrobbled ||
			       held->scrobble_status == scrobble_status_t::Failed;
		});
		if (done != events_.end()) {
			events_.erase(done);
			continue;
		}
		++overflow_count_;
		events_.erase(events_.begin());
	}
	events_.push_back(std::move(event));
}

qarn_playback_event_container qarn_playback_event_container::pending_events() const
{
	qarn_playback_event_container pending;
	for (const event_ptr &event : events_)
		if (event->scrobble_status == scrobble_status_t::Pending)
			pending.events_.push_back(event->clone());
	return pending;
}

std::vector<int32_t> qarn_playback_event_container::ids() const
{
	std::vector<int32_t> out;
	out.reserve(events_.size());
	for (const event_ptr &event : events_)
		out.push_back(event->id);
	return out;
}

void qarn_playback_event_container::set_scrobble_status(const std::vector<int32_t> &ids, scrobble_status_t status)
{
	for (const event_ptr &event : events_)
		if (std::find(ids.begin(), ids.end(), event->id) != ids.end())
			event->scrobble_status = status;
}

void qarn_playback_event_container::pack(google::protobuf::RepeatedPtrField<playback_event_data> &out) const
{
	out.Reserve(out.size() + static_cast<int>(events_.size()));
	for (const event_ptr &event : events_)
		event->pack(*out.Add());
}

void qarn_playback_event_container::unpack(const google::protobuf::RepeatedPtrField<playback_event_data> &in)
{
	for (const playback_event_data &data : in)
		if (event_ptr event = qarn_playback_event::unpack_data(data))
			events_.push_back(std::move(event));
	for (const event_ptr &event : events_)
		if (event->id >= next_id_)
			next_id_ = event->id < std::numeric_limits<int32_t>::max() ? event->id + 1 : event->id;
}

} // namespace qarn
