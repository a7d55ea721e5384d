// The two playback-control tables: VANTREL_PLAYER_CONTROL_API_1 goes
// straight to the playback module and never waits for the application
// thread; the version-3 sub-table carries each call to the playback state
// service through the controls manager and waits, bounded, for the answer.

#include "qarn/playback_interface.h"
#include "vantrelapi/managers/vantrel_controls_manager.h"
#include "vantrelapi/sub_tables.h"
#include "vantrelapi/vantrel_context.h"

#include <algorithm>
#include <shared_mutex>

namespace {

using qarn::is_valid_vantrel_context;
using qarn::LT;

constexpr int32_t FAILED = 1;

// The entry's place as the host knows it: a lambda's own name says nothing.
#define ENTRY_FFL(name) (::qarn::qarn_ffl{__FILE__, name, __LINE__, nullptr})

// Runs fn with the context's playback module, or gives fallback for an
// invalid context or a player without one. The shared lock keeps the module
// from ending under the call.
template <class Fn>
int32_t with_playback(vantrel *context, int32_t fallback, Fn fn)
{
	if (!is_valid_vantrel_context(context))
		return fallback;
	const qarn::context_entry entry(context);
	const std::shared_lock lock(context->services_mutex);
	if (context->playback_module == nullptr)
		return fallback;
	return fn(*context->playback_module);
}

template <class Fn>
int32_t with_controls(vantrel *context, int32_t fallback, Fn fn)
{
	if (!is_valid_vantrel_context(context))
		return fallback;
	const qarn::context_entry entry(context);
	const std::shared_lock lock(context->services_mutex);
	if (context->controls_manager == nullptr)
		return fallback;
	return fn(*context->controls_manager);
}

int32_t clamped_volume(int32_t volume) { return std::clamp(volume, 0, 100); }

int32_t direct_is_playing(vantrel *context)
{
	return with_playback(context, 0, [](qarn::qarn_playback_interface &p) { return p.is_notified_playing() ? 1 : 0; });
}

int32_t direct_get_volume(vantrel *context)
{
	return with_playback(context, 0, [](qarn::qarn_playback_interface &p) { return p.get_volume(); });
}

// The module's own check refuses an out-of-range volume as a wrapped or
// negative setting would otherwise reach the configuration; the entry clamps
// first so that 150 means the loudest, not nothing.
int32_t direct_set_volume(vantrel *context, int32_t volume)
{
	return with_playback(context, FAILED, [context, volume](qarn::qarn_playback_interface &p) {
		return LT(context, p.set_volume(clamped_volume(volume)), ENTRY_FFL("vantrel_set_volume"));
	});
}

int32_t direct_play(vantrel *context)
{
	return with_playback(context, FAILED, [context](qarn::qarn_playback_interface &p) {
		return LT(context, p.set_paused(false, ENTRY_FFL("vantrel_play")), ENTRY_FFL("vantrel_play"));
	});
}

int32_t direct_pause(vantrel *context)
{
	return with_playback(context, FAILED, [context](qarn::qarn_playback_interface &p) {
		return LT(context, p.set_paused(true, ENTRY_FFL("vantrel_pause")), ENTRY_FFL("vantrel_pause"));
	});
}

int32_t direct_skip_tracks(vantrel *context, int32_t count)
{
	return with_playback(context, FAILED, [context, count](qarn::qarn_playback_interface &p) {
		return LT(context, p.skip_tracks(count, 0), ENTRY_FFL("vantrel_skip_tracks"));
	});
}

int32_t controls_is_playing(vantrel *context)
{
	return with_controls(context, 0, [](qarn::vantrel_controls_manager &m) { return m.is_playing(); });
}

int32_t controls_is_paused(vantrel *context)
{
	return with_controls(context, 0, [](qarn::vantrel_controls_manager &m) { return m.is_paused(); });
}

int32_t controls_get_volume(vantrel *context)
{
	return with_controls(context, 0, [](qarn::vantrel_controls_manager &m) { return m.get_volume(); });
}

int32_t controls_set_volume(vantrel *context, int32_t volume)
{
	return with_controls(context, FAILED, [context, volume](qarn::vantrel_controls_manager &m) {
		return LT(context, m.set_volume(volume), ENTRY_FFL("vantrel_set_volume"));
	});
}

int32_t controls_play(vantrel *context)
{
	return with_controls(context, FAILED,
			     [context](qarn::vantrel_controls_manager &m) { return LT(context, m.play(), ENTRY_FFL("vantrel_play")); });
}

int32_t controls_pause(vantrel *context)
{
	return with_controls(context, FAILED,
			     [context](qarn::vantrel_controls_manager &m) { return LT(context, m.pause(), ENTRY_FFL("vantrel_pause")); });
}

int32_t controls_skip_tracks(vantrel *context, int32_t count)
{
	return with_controls(context, FAILED, [context, count](qarn::vantrel_controls_manager &m) {
		return LT(context, m.skip_tracks(count), ENTRY_FFL("vantrel_skip_tracks"));
	});
}

} // namespace

namespace qarn {

const vantrel_controls_api_v3 CONTROLS_API_V3 = {
	3,
	controls_is_playing,
	controls_pause,
	controls_play,
	controls_skip_tracks,
	controls_get_volume,
	controls_set_volume,
	controls_is_paused,
};

} // namespace qarn

extern "C" const vantrel_player_control_api VANTREL_PLAYER_CONTROL_API_1 = {
	2, direct_is_playing, direct_pause, direct_play, direct_skip_tracks, direct_get_volume, direct_set_volume,
};
#undef ENTRY_FFL
