/*
 * Creates, restarts, shows and stores the cursor a source keeps in a collection. A new or
 * restarted context draws a fresh seed, while unpacking replaces the drawn seed with the stored
 * one, so a restored context carries on with the seed it was saved with. The on-demand type passes
 * the same range check on its way to and from storage.
 */
#include "qarn/timeline/play_context.h"

#include "qarn/log/log.h"
#include "qarn/util/random.h"
#include "util/json.h"

#include "protos/module-data/module_data.pb.h"

#include <fmt/format.h>

namespace qarn {

namespace {

int32_t play_context_seed()
{
	// The mask clears the top bit, so the seed lies in 0..INT32_MAX and the cast cannot make it
	// negative.
	return static_cast<int32_t>(global_random().next_uint32() & 0x7FFFFFFFu);
}

int32_t play_context_ondemand(int32_t ondemand) noexcept
{
	return ondemand >= ONDEMAND_PLAY_FROM && ondemand <= ONDEMAND_QUEUE ? ondemand : ONDEMAND_NONE;
}

} // namespace

const char *ondemand_name(int32_t ondemand) noexcept
{
	switch (ondemand) {
	case ONDEMAND_PLAY_FROM: return "PlayFrom";
	case ONDEMAND_PLAY_FROM_ANY: return "PlayFromAny";
	case ONDEMAND_QUEUE: return "Queue";
	case ONDEMAND_NONE: return "None";
	default: return "undefined";
	}
}

qarn_play_context::qarn_play_context() : rand_seed(play_context_seed()) {}

void qarn_play_context::reinit_with(int32_t new_position, int32_t new_ondemand)
{
	if (new_position >= 0)
		position = new_position;
	// Kept as given: a type outside the enum is logged as "undefined" and becomes none only when
	// packed.
	ondemand = new_ondemand;
	rand_seed = play_context_seed();
	change_id += 1;
	QARN_LOG(LOG_SCHEDULER, log_severity::NOTICE)
		.append_string(fmt::format(
			"reinit the scheduler play context with slot_pos:{}, on_demand:{}, rand_seed:{}, change_id:{}",
			position, ondemand_name(ondemand), rand_seed, change_id));
}

json_ptr qarn_play_context::get_json() const
{
	json_ptr view = json_make_object();
	json_add_int(view.get(), "slot_pos", position);
	json_add_int(view.get(), "random", rand_seed);
	return view;
}

void qarn_play_context::pack(play_context_data &out) const
{
	out.set_position(position);
	out.set_rand_seed(rand_seed);
	out.set_change_id(change_id);
	out.set_ondemand(static_cast<OndemandTrackType>(play_context_ondemand(ondemand)));
}

qarn_play_context qarn_play_context::unpack(const play_context_data &in)
{
	// The constructor draws from the process-wide generator here too, although the seed is
	// overwritten below.
	qarn_play_context context;
	context.position = in.position();
	context.rand_seed = in.rand_seed();
	context.change_id = in.change_id();
	context.ondemand = play_context_ondemand(static_cast<int32_t>(in.ondemand()));
	return context;
}

} // namespace qarn
