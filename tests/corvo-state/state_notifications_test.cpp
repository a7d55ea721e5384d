// The subscription registry and the streaming method of the service base:
// who hears which change, how often, and until when.

#include "corvo-state/service_base.h"
#include "protos/corvo-state/playback.pb.h"
#include "tests/corvo-state/recording_context.h"

#include <gtest/gtest.h>

using namespace corvo_state;
using namespace corvo_state::test;

namespace {

using volume_result = typed_state_result<SubscribePlaybackResponse>;

// A service of one state (the volume) whose initialisation a test can fail.
class volume_service final : public service_base {
public:
	volume_service() : service_base(STATE_TYPE_PLAYBACK, nullptr) {}

	qarn::ret_t init() override
	{
		++inits;
		return fail_init ? QARN_RET(qarn::FAIL_MODULE, "unable to get playback module") : qarn::ret_t{};
	}
	std::unique_ptr<state_result> build_state(const std::set<int32_t> &states) override
	{
		auto result = std::make_unique<volume_result>();
		if (states.contains(PLAYBACK_STATE_ALL) || states.contains(PLAYBACK_STATE_VOLUME)) {
			result->response().mutable_volume()->set_volume(volume);
			result->add(PLAYBACK_STATE_VOLUME);
		}
		return result;
	}
	void change(int32_t value)
	{
		volume = value;
		volume_result result;
		result.response().mutable_volume()->set_volume(value);
		result.add(PLAYBACK_STATE_VOLUME);
		notifications().notify(result);
	}
	asyncapi2::lifetime follow(std::initializer_list<int32_t> states,
				   const asyncapi2::response_context<SubscribePlaybackResponse> &context)
	{
		SubscribePlaybackRequest request;
		for (int32_t s : states)
			request.add_subs(static_cast<PlaybackState>(s));
		return subscribe(request, context);
	}

	bool fail_init = false;
	int inits = 0;
	int32_t volume = 40;
};

} // namespace

TEST(StateNotifications, IdsCountAcrossServicesAndRecordsCarryAll)
{
	state_notifications a(STATE_TYPE_PLAYBACK), b(STATE_TYPE_SESSION);
	uint64_t first = 0, second = 0;
	ASSERT_EQ(a.subscribe({}, [](const google::protobuf::Message *) {}, first), nullptr);
	ASSERT_EQ(b.subscribe({}, [](const google::protobuf::Message *) {}, second), nullptr);
	EXPECT_EQ(second, first + 1);
	EXPECT_EQ(qarn::ret_code(a.cancel_subscription(first)), qarn::FAIL_NOT_FOUND);

	volume_result record;
	EXPECT_TRUE(record.empty());
	record.add(5);
	EXPECT_EQ(record.states(), (std::set<int32_t>{1, 5}));
}

TEST(StateNotifications, EachSubscribedStateDeliversOnceUntilCancelled)
{
	state_notifications registry(STATE_TYPE_PLAYBACK);
	struct delivery_case {
		std::vector<int32_t> subscribed;
		std::vector<int32_t> changed;
		int deliveries;
	};
	for (const delivery_case &c : {delivery_case{{3}, {3}, 1},
				       {{3, 3}, {3}, 2},
				       {{3, 5}, {3, 5}, 2},
				       {{1}, {9}, 1},
				       {{0}, {3}, 0},
				       {{4}, {3}, 0},
				       {{}, {3}, 0}}) {
		int calls = 0;
		uint64_t id = 0;
		ASSERT_EQ(registry.subscribe(c.subscribed, [&](const google::protobuf::Message *) { ++calls; }, id),
			  nullptr);
		volume_result record;
		for (int32_t s : c.changed)
			record.add(s);
		registry.notify(record);
		EXPECT_EQ(calls, c.deliveries) << c.subscribed.size();
		const qarn::ret_t cancelled = registry.cancel_subscription(id);
		EXPECT_EQ(cancelled == nullptr, !c.subscribed.empty());
		registry.notify(record);
		EXPECT_EQ(calls, c.deliveries) << "after cancel";
	}
}

TEST(ServiceBaseSubscribe, FirstResponseThenChangesUntilTheTokenGoes)
{
	volume_service service;
	recorded<SubscribePlaybackResponse> sub;
	asyncapi2::lifetime token = service.follow({PLAYBACK_STATE_VOLUME}, sub.context);
	ASSERT_NE(token, nullptr);
	ASSERT_EQ(sub.channel->responses.size(), 1u);
	EXPECT_EQ(sub.channel->last<SubscribePlaybackResponse>().volume().volume(), 40);

	service.change(55);
	ASSERT_EQ(sub.channel->responses.size(), 2u);
	EXPECT_EQ(sub.channel->last<SubscribePlaybackResponse>().volume().volume(), 55);

	asyncapi2::lifetime copy = token;
	token.reset();
	service.change(60);
	EXPECT_EQ(sub.channel->responses.size(), 3u) << "a copy of the token keeps it";
	copy.reset();
	service.change(65);
	EXPECT_EQ(sub.channel->responses.size(), 3u);
	EXPECT_EQ(service.inits, 1);
}

TEST(ServiceBaseSubscribe, AFailedInitialisationRejectsAndRemovesTheSubscriber)
{
	volume_service service;
	service.fail_init = true;
	recorded<SubscribePlaybackResponse> failed;
	EXPECT_EQ(service.follow({PLAYBACK_STATE_ALL}, failed.context), nullptr);
	ASSERT_EQ(failed.channel->rejections.size(), 1u);
	EXPECT_NE(failed.channel->rejections[0].find("unable to get playback module"), std::string::npos);
	service.change(70);
	EXPECT_TRUE(failed.channel->responses.empty());

	service.fail_init = false;
	recorded<SubscribePlaybackResponse> retried;
	asyncapi2::lifetime token = service.follow({PLAYBACK_STATE_ALL}, retried.context);
	EXPECT_EQ(service.inits, 2);
	EXPECT_EQ(retried.channel->responses.size(), 1u);
	EXPECT_TRUE(service.is_initialised());
}

TEST(Lifetimes, OnCancelRunsOnceAtTheLastRelease)
{
	int runs = 0;
	asyncapi2::lifetime token = asyncapi2::on_cancel([&] { ++runs; });
	asyncapi2::lifetime copy = token;
	token.reset();
	EXPECT_EQ(runs, 0);
	copy.reset();
	EXPECT_EQ(runs, 1);
	EXPECT_NE(asyncapi2::empty_lifetime(), nullptr);
}
