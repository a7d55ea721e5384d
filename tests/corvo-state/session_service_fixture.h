#pragma once

// The session service beside the real authentication module, whose sign-in
// and pairing run against the loopback back end's auth host; the zone's
// records are the test's own.

#include "corvo-state/session_service.h"
#include "qarn/config.h"
#include "qarn/upgrade/upgrade_corvo.h"
#include "tests/corvo-state/no_channels.h"
#include "tests/corvo-state/recording_context.h"
#include "tests/qarn/auth/auth_fixture.h"

namespace corvo_state::test {

class session_service_fixture : public qarn::test::auth_fixture {
protected:
	void SetUp() override
	{
		auth_fixture::SetUp();
		start([](qarn::qarn_config &config) { config.set_string(qarn::config_level::ARGUMENT, "", "vendor_secret", nullptr); });
		records.zone.id = "zone-1";
		records.zone.channel_id = "channel-9";
		records.zone.remote_access_code = "RC-1";
		records.account.id = "acc-1";
		records.account.tier = 7;
		records.device.id_qarn = "dev-1";
		make_service(&channels);
	}
	// A service over this channel store, in place of the one SetUp made.
	void make_service(qarn::qarn_channel_store_interface *store)
	{
		subscription.reset();
		session_service_peers peers = session_service_peers::find_in(*app);
		peers.zone_records = [this] { return records; };
		peers.upgrade = &upgrade;
		peers.channels = store;
		service = std::make_shared<session_service>(app.get(), peers);
	}
	void TearDown() override
	{
		subscription.reset();
		service.reset();
		auth_fixture::TearDown();
	}
	void follow(std::initializer_list<SessionState> states)
	{
		SubscribeSessionRequest request;
		for (SessionState s : states)
			request.add_subs(s);
		subscription = service->SubscribeSession(std::move(request), stream.context);
	}
	const SubscribeSessionResponse &last() { return stream.channel->last<SubscribeSessionResponse>(); }
	template <class Request, class Response>
	recorded<Response> call(asyncapi2::lifetime (SessionServiceBase::*op)(Request &&,
									      asyncapi2::response_context<Response>),
				Request request = {})
	{
		recorded<Response> r;
		(void)(service.get()->*op)(std::move(request), r.context);
		return r;
	}

	qarn::soundzone_records records;
	qarn::qarn_upgrade_corvo upgrade;
	no_channels channels;
	std::shared_ptr<session_service> service;
	recorded<SubscribeSessionResponse> stream;
	asyncapi2::lifetime subscription;
};

} // namespace corvo_state::test
