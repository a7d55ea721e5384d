// Delivery of events: posted to the application loop from any thread, then
// handed to every initialised module in id order and to the listeners.

#include "qarn/app.h"
#include "qarn/log/log.h"
#include "qarn/slow_timer.h"

#include <fmt/printf.h>

namespace qarn {
namespace {

constexpr duration_ns event_handler_expected = 100 * NS_PER_MS;

} // namespace

ret_t qarn_application::fire_event(qarn_event event)
{
	const qarn_ffl here = QARN_FFL;
	return loop_.post(
		[this, event = std::move(event), here] {
			if (ret_t r = fire_event_synchronously(event))
				log_ret(r, LOG_CORVO, log_severity::ERROR, here);
		},
		here);
}

ret_t qarn_application::fire_event_no_data(t_event type, time_point_ns time, qarn_ffl ffl)
{
	return fire_event(qarn_event{type, time, ffl, {}});
}

ret_t qarn_application::fire_event_with_string(t_event type, time_point_ns time, qarn_ffl ffl,
					       std::string track_id)
{
	return fire_event(qarn_event{type, time, ffl, qarn_event_track{std::move(track_id)}});
}

ret_t qarn_application::fire_event_synchronously(const qarn_event &event)
{
	QARN_ASSERT_APPLICATION_THREAD();
	ret_t result;
	for (const auto &module : modules_) {
		// Modules hear events only between their initialisation and their
		// shutdown.
		if (!module || module->get_state() != MODULE_INITIALISED)
			continue;
		qarn_timer timer(QARN_FFL, event_handler_expected, [&module, &event] {
			return fmt::sprintf("qarn_event handling in module '%s'(%s)", module->name,
					    event.to_string());
		});
		ret_t handled = module->qarn_event_handler(this, event);
		if (!handled)
			continue;
		ret_t wrapped = ret_chain(
			handled, qarn_make_ret_fmt(ret_code(handled), QARN_FFL,
						   "qarn_event failed in module %s (event %s, ffl: %s)",
						   module->name, event_name(event.type), event.ffl.to_string()));
		result = ret_chain_copy(result, wrapped);
	}
	// Called without the lock, so a listener may add or remove listeners.
	std::vector<std::shared_ptr<const event_listener>> current;
	{
		std::lock_guard lock(listener_mutex_);
		current.reserve(listeners_.size());
		for (const auto &[name, listener] : listeners_)
			current.push_back(listener);
	}
	for (const auto &listener : current)
		if (ret_t failed = (*listener)(event))
			log_ret(failed, LOG_CORVO, log_severity::ERROR, QARN_FFL);
	return result;
}

void qarn_application::add_event_listener(const std::string &name, event_listener listener)
{
	auto shared = std::make_shared<const event_listener>(std::move(listener));
	std::lock_guard lock(listener_mutex_);
	listeners_[name] = std::move(shared);
}

void qarn_application::remove_event_listener(const std::string &name)
{
	std::lock_guard lock(listener_mutex_);
	listeners_.erase(name);
}

} // namespace qarn
