// What a reconciliation asks for when engine and timeline drift apart: a stopped, cleared engine or a new future.

#include "qarn/app.h"
#include "qarn/log/log.h"
#include "qarn/playback/playback.h"
#include "qarn/timeline/scheduler_interface.h"
#include "qarn/timeline/timeline_interface.h"
#include "util/thread_role.h"

#include <string>

namespace qarn {

void qarn_playback::request_reschedule(qarn_ffl ffl)
{
	QARN_ASSERT_PLAYBACK_THREAD();
	if (reschedule_requested_.load())
		return;
	qarn_scheduler_interface *provider = scheduler_;
	if (provider == nullptr)
		return;
	QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
		.append_cstr("Playback future is not applicable, requesting reschedule from: ")
		.append_ffl(ffl);
	const ret_t posted = app_->post([provider, ffl]() -> ret_t { return provider->request_new_future(ffl, 0.0); },
					QARN_FFL);
	reschedule_requested_.store(!posted);
}

ret_t qarn_playback::stop_and_clear_engine(const char *reason, qarn_ffl place)
{
	QARN_LOG(LOG_PLAYBACK, log_severity::NOTICE)
		.append_cstr("stop_and_clear_engine with reason:")
		.append_string(reason)
		.append_cstr(" at:")
		.append_ffl(place);
	set_expect_playback(false, reason, place);
	if (engine_) {
		QARN_LOG_FAILURE(engine_->stop(), LOG_CORVO, log_severity::WARN);
		QARN_LOG_FAILURE(engine_->queue_clear(), LOG_CORVO, log_severity::WARN);
		engine_state_.track_loaded = false;
		engine_state_.play_pos.store(-1);
	}
	qarn_timeline_entries &entries = timeline_->get_entries();
	if (ret_t r = entries.set_last_play_pos(entries.get_first_unconsumed_play_pos())) {
		request_reinit((std::string("Engine and timeline out of sync triggered from ") + reason).c_str(), place);
		return ret_chain(r, QARN_RET(FAIL,
					    "Engine and timeline out of sync, stopping playing and clear queue, set expect "
					    "playback to false with reason:%s at:%s",
					    reason, place.to_string()));
	}
	return {};
}

} // namespace qarn
