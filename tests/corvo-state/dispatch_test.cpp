// Dispatch by method index: every index of each service reaches its typed
// operation, others and unparsable payloads are refused with fixed texts.

#include "corvo-state/playback_service.h"
#include "corvo-state/sequencing_service_base.h"
#include "corvo-state/session_service_base.h"
#include "tests/corvo-state/recording_context.h"

#include <gtest/gtest.h>

using namespace corvo_state;
using namespace corvo_state::test;

namespace {

// Answers every method with its default response and notes its name.
#define ANSWERING_METHOD(name, request_type, response_type)                                              \
	asyncapi2::lifetime name(request_type &&, asyncapi2::response_context<response_type> context) override \
	{                                                                                                  \
		reached.push_back(#name);                                                                  \
		context.resolve(response_type{});                                                          \
		return {};                                                                                 \
	}

// Stands in for the sequencing operations so that only the dispatch in the base class is under
// test. Each operation resolves before it returns and adds its own name to reached, in the order
// of the calls.
class answering_sequencing final : public SequencingServiceBase {
public:
	ANSWERING_METHOD(SubscribeSequencing, SubscribeSequencingRequest, SubscribeSequencingResponse)
	ANSWERING_METHOD(GetTimeline, GetTimelineRequest, TimelineResponse)
	ANSWERING_METHOD(AddToQueue, AddToQueueRequest, QueueResponse)
	ANSWERING_METHOD(SetQueue, SetQueueRequest, QueueResponse)
	ANSWERING_METHOD(AssignSource, AssignSourceRequest, AssignSourceResponse)
	ANSWERING_METHOD(GetNumUpcoming, GetNumUpcomingRequest, NumUpcomingResponse)
	ANSWERING_METHOD(SetNumUpcoming, SetNumUpcomingRequest, SetNumUpcomingResponse)
	ANSWERING_METHOD(GetNumRecent, GetNumRecentRequest, NumRecentResponse)
	ANSWERING_METHOD(SetNumRecent, SetNumRecentRequest, SetNumRecentResponse)
	ANSWERING_METHOD(DownloadImages, DownloadImagesRequest, DownloadImagesResponse)
	std::vector<std::string> reached;
};

// The same for the session service. The names come from the macro's first argument, spelled as
// written here, and are compared with the names in service_info, so the two must match letter for
// letter.
class answering_session final : public SessionServiceBase {
public:
	ANSWERING_METHOD(SubscribeSession, SubscribeSessionRequest, SubscribeSessionResponse)
	ANSWERING_METHOD(GetToken, GetTokenRequest, TokenResponse)
	ANSWERING_METHOD(Pair, PairRequest, PairResponse)
	ANSWERING_METHOD(Unpair, UnpairRequest, UnpairResponse)
	ANSWERING_METHOD(GetPairResult, GetPairResultRequest, PairResultResponse)
	ANSWERING_METHOD(GetSoftPairRefreshToken, GetSoftPairRefreshTokenRequest, SoftPairRefreshTokenResponse)
	ANSWERING_METHOD(SetSoftPairRefreshToken, SetSoftPairRefreshTokenRequest, SetSoftPairRefreshTokenResponse)
	ANSWERING_METHOD(GetIsPaired, GetIsPairedRequest, IsPairedResponse)
	ANSWERING_METHOD(Log, LogRequest, LogResponse)
	ANSWERING_METHOD(GetAppVersionUpdate, GetAppVersionUpdateRequest, AppVersionUpdateResponse)
	ANSWERING_METHOD(GetErrors, GetErrorsRequest, ErrorsResponse)
	ANSWERING_METHOD(GetAccount, GetAccountRequest, AccountResponse)
	ANSWERING_METHOD(GetLocation, GetLocationRequest, LocationResponse)
	ANSWERING_METHOD(GetSoundZone, GetSoundZoneRequest, SoundZoneResponse)
	ANSWERING_METHOD(GetDevice, GetDeviceRequest, DeviceResponse)
	ANSWERING_METHOD(GetVersions, GetVersionsRequest, VersionsResponse)
	ANSWERING_METHOD(SetOnlineStatus, SetOnlineStatusRequest, SetOnlineStatusResponse)
	ANSWERING_METHOD(ReportRequestStatus, ReportRequestStatusRequest, ReportRequestStatusResponse)
	ANSWERING_METHOD(SetEnvironment, SetEnvironmentRequest, SetEnvironmentResponse)
	ANSWERING_METHOD(SetAllowPrefetchPlayFrom, SetAllowPrefetchPlayFromRequest, SetAllowPrefetchPlayFromResponse)
	ANSWERING_METHOD(SetWebserverEnabled, SetWebserverEnabledRequest, SetWebserverEnabledResponse)
	ANSWERING_METHOD(GetTroubles, GetTroublesRequest, TroublesResponse)
	std::vector<std::string> reached;
};

#undef ANSWERING_METHOD

// Calls every listed index with empty bytes; each must reach its operation.
void expect_all_reached(asyncapi2::service &service, std::vector<std::string> *reached)
{
	// The list of methods comes from the service itself, so a method absent from it would go
	// unnoticed here; the fixed counts in the test catch that.
	const asyncapi2::service_info &info = service.info();
	for (uint32_t i = 0; i < info.method_count; ++i) {
		// A new channel for each method keeps an earlier method's answers from passing for this
		// one's. The call uses the listed index, not i, because the two can differ: the session
		// service has 22 methods and still refuses index 8.
		auto channel = std::make_shared<recording_context>();
		(void)service.call(info.methods[i].index, "", channel);
		// A rejection alone is no failure, since an operation that was reached may itself refuse.
		// Only the two texts of the dispatch count; the first is searched for because the
		// service's name follows it, the second is compared whole.
		for (const std::string &text : channel->rejections) {
			EXPECT_EQ(text.find("no such method"), std::string::npos) << info.methods[i].name;
			EXPECT_NE(text, "unable to parse payload") << info.methods[i].name;
		}
		// Checked right after the call, so each operation has to answer or reject before call
		// returns.
		EXPECT_EQ(channel->responses.size() + channel->rejections.size() > 0, true) << info.methods[i].name;
		if (reached) {
			// Each call adds one name, so the last entry is the method just called. An index wired
			// to another operation would show that one's name here.
			EXPECT_EQ(reached->back(), info.methods[i].name);
		}
	}
}

// Makes one call that must be refused and returns the last rejection's text. Without a rejection
// it returns an empty string, which matches none of the expected texts, so the caller's comparison
// fails. The call must also return null and leave no response.
std::string rejection(asyncapi2::service &service, uint32_t index, const std::string &bytes)
{
	auto channel = std::make_shared<recording_context>();
	EXPECT_EQ(service.call(index, bytes, channel), nullptr);
	EXPECT_TRUE(channel->responses.empty());
	return channel->rejections.empty() ? std::string() : channel->rejections.back();
}

} // namespace

// The playback service is the real class, built on a null pointer and empty peers. It keeps no
// list of names, so for it the check covers only that each index gets an answer other than the
// dispatch's own refusals.
TEST(ServiceDispatch, EveryMethodIndexReachesItsOperation)
{
	playback_service playback(nullptr, playback_service_peers{});
	answering_sequencing sequencing;
	answering_session session;
	expect_all_reached(playback, nullptr);
	expect_all_reached(sequencing, &sequencing.reached);
	expect_all_reached(session, &session.reached);
	// A method added to or dropped from a service has to be matched by a change here.
	EXPECT_EQ(playback.info().method_count, 18u);
	EXPECT_EQ(sequencing.info().method_count, 10u);
	EXPECT_EQ(session.info().method_count, 22u);
	EXPECT_STREQ(session.info().name, "corvo_state.SessionService");
	// Only the method at index 0 may be marked as server streaming, in all three services. The
	// casts give the list one element type.
	for (const asyncapi2::service *s : {static_cast<asyncapi2::service *>(&playback),
					    static_cast<asyncapi2::service *>(&sequencing),
					    static_cast<asyncapi2::service *>(&session)})
		for (uint32_t i = 0; i < s->info().method_count; ++i)
			EXPECT_EQ(s->info().methods[i].server_streaming, s->info().methods[i].index == 0 ? 1u : 0u);
}

TEST(ServiceDispatch, UnknownIndexesAndBadPayloadsAreRefused)
{
	playback_service playback(nullptr, playback_service_peers{});
	answering_sequencing sequencing;
	answering_session session;
	struct refusal_case {
		asyncapi2::service *service;
		uint32_t index;
		std::string bytes;
		const char *text;
	};
	// The first three rows lie outside the methods: playback has 18 and refuses 18, sequencing has
	// 10 and refuses 10. Index 8 is a gap inside the session service's range. The last three rows
	// use indexes that exist, so their refusal has to come from parsing the bytes.
	const refusal_case cases[] = {
		{&playback, 18, "", "no such method in PlaybackService"},
		{&sequencing, 10, "", "no such method in SequencingService"},
		{&session, 23, "", "no such method in SessionService"},
		{&session, 8, "", "no such method in SessionService"},
		{&playback, 13, std::string("\x08", 1), "unable to parse payload"},
		{&sequencing, 2, std::string("\x0a\x05\x0a", 3), "unable to parse payload"},
		{&session, 6, std::string("\x0a\x01\xff", 3), "unable to parse payload"},
	};
	// The index is printed on failure to tell the rows apart.
	for (const refusal_case &c : cases)
		EXPECT_EQ(rejection(*c.service, c.index, c.bytes), c.text) << c.index;
	// A refused call must not get as far as the operation, even when its index exists and only the
	// payload is bad.
	EXPECT_TRUE(sequencing.reached.empty());
	EXPECT_TRUE(session.reached.empty());
}
