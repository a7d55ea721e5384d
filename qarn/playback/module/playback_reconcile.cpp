// Bringing the engine's queue in step with the timeline.

#include "qarn/log/log.h"
#include "qarn/playback/module/playback.h"
#include "qarn/timeline/timeline_interface.h"

namespace qarn {

bool qarn_playback::reconcile_with_timeline(time_point_ns now)
{
	(void)now;
	if (!lock_timeline_for(TICK))
		return false;
	run_timeline_jobs();
	unlock_timeline();
	return true;
}

} // namespace qarn
