// Track notifications of the engine applied to the timeline.

#include "qarn/app.h"
#include "qarn/event.h"
#include "qarn/log/log.h"
#include "qarn/playback/module/playback.h"
#include "qarn/timeline/timeline_interface.h"

namespace qarn {

ret_t qarn_playback::handle_timeline_event(int32_t type, const qarn_track_id &track_id, int32_t timeline_index,
					   int32_t track_position_ms, time_point_ns time)
{
	(void)time;
	(void)track_position_ms;
	(void)track_id;
	(void)type;
	(void)timeline_index;
	return {};
}

} // namespace qarn
