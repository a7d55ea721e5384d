#include "corvo-state/service_base.h"

#include "qarn/app.h"
#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"

using namespace qarn;

namespace corvo_state {

service_base::service_base(StateType type, qarn_application *app)
	: app_(app), notifications_(std::make_shared<state_notifications>(type)),
	  listener_name_(std::string("subscribe_event::") + state_type_name(type))
{
	if (!app_)
		return;
	app_->add_event_listener(listener_name_, [this](const qarn_event &event) { return on_event(event); });
}

service_base::~service_base()
{
	if (app_)
		app_->remove_event_listener(listener_name_);
}

ret_t service_base::on_event(const qarn_event &)
{
	return {};
}

ret_t service_base::ensure_initialised()
{
	if (initialised_)
		return {};
	if (ret_t failed = init())
		return failed;
	initialised_ = true;
	return {};
}

asyncapi2::lifetime service_base::finish_subscribe(uint64_t id, const std::vector<int32_t> &states,
						   const std::string &expected,
						   const std::function<void(const google::protobuf::Message &)> &first,
						   const std::function<void(const std::string &)> &reject)
{
	if (ret_t failed = ensure_initialised()) {
		// No token reaches the caller, so nothing else could ever take the
		// entries back: a rejected stream must not keep receiving.
		(void)notifications_->cancel_subscription(id);
		reject(ret_to_string(failed));
		return {};
	}
	const std::set<int32_t> requested(states.begin(), states.end());
	const std::unique_ptr<state_result> built = build_state(requested);
	if (built && built->get()->GetDescriptor()->full_name() == expected)
		first(*built->get());
	std::weak_ptr<state_notifications> weak = notifications_;
	return asyncapi2::on_cancel([weak, id] {
		auto registry = weak.lock();
		if (!registry)
			return;
		if (ret_t failed = registry->cancel_subscription(id))
			QARN_LOG_RET(failed, LOG_CORVO_STATE, log_severity::ERROR);
	});
}

} // namespace corvo_state
