#include "qarn/engine_fetch/track_fetch.h"
#include "qarn/request/request_tinyhttp.h"
#include "qarn/socket/select.h"
#include "tests/qarn/fake_auth.h"
#include "tests/qarn/socket/loop_test_util.h"
#include "tests/support/emulation.h"
#include "tests/support/captured_log.h"
#include "tests/qarn/socket/backend_peer.h"
#include "tests/support/socket_peers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qarn {
namespace {

constexpr size_t AUDIO_SIZE = 200000;
constexpr const char *TOKEN = "tok-5f3a9e";

std::string audio()
{
	std::string out(AUDIO_SIZE, '\0');
	for (size_t i = 0; i < out.size(); ++i)
		out[i] = static_cast<char>((i * 7 + (i >> 9)) % 251);
	return out;
}

// Keeps what a download delivers; answers each offer at once or, with
// answer_later, from the loop, taking at most take_at_most bytes.
struct recording_sink final : track_fetch_sink {
	explicit recording_sink(qarn_select &loop_) : loop(loop_) {}

	void on_track_reply(const track_reply &reply) override
	{
		EXPECT_TRUE(bytes.empty());
		replies.push_back(reply);
	}

	void on_track_data(std::span<const uint8_t> data, request_consume_fn consume) override
	{
		EXPECT_FALSE(waiting) << "an offer while the last one is unanswered";
		const size_t n = std::min(data.size(), take_at_most);
		bytes.append(reinterpret_cast<const char *>(data.data()), n);
		++offers;
		if (during_data)
			std::exchange(during_data, nullptr)();
		if (fail_with) {
			consume(std::exchange(fail_with, nullptr), 0);
			return;
		}
		if (hold) {
			held = std::make_unique<request_consume_fn>(std::move(consume));
			held_size = n;
			return;
		}
		if (!answer_later) {
			consume(nullptr, n);
			return;
		}
		waiting = true;
		auto shared = std::make_shared<request_consume_fn>(std::move(consume));
		EXPECT_FALSE(loop.post(
			[this, shared, n] {
				waiting = false;
				(*shared)(nullptr, n);
			},
			QARN_FFL));
	}

	void on_track_done(ret_t r) override
	{
		++done;
		result = std::move(r);
	}

	qarn_select &loop;
	size_t take_at_most = SIZE_MAX;
	bool answer_later = false;
	// Keeps the next offer unanswered in held.
	bool hold = false;
	std::unique_ptr<request_consume_fn> held;
	size_t held_size = 0;
	bool waiting = false;
	ret_t fail_with;
	// Run once inside the next offer.
	std::function<void()> during_data;
	std::vector<track_reply> replies;
	std::string bytes;
	int offers = 0;
	int done = 0;
	ret_t result;
};

class TrackFetchTest : public ::testing::Test {
protected:
	// The content service holds every track but "missing": AUDIO_SIZE bytes
	// of the pattern audio() makes, each with one tag. A few ids stand for
	// a service or network that misbehaves (script_misbehaviour).
	static void SetUpTestSuite()
	{
		nlohmann::json tracks;
		for (const char *id : {"track:1", "track:2", "track:3", "track:4", "moved", "whole", "badrange", "m4a",
				       "slow", "empty", "stall", "blocked"})
			tracks[id] = {{"audio", {{"pattern", AUDIO_SIZE}}}, {"etag", "\"audio-v1\""}};
		tracks["moved"]["redirect"] = true;
		tracks["blocked"]["blocked"] = true;
		tracks["m4a"]["mime"] = "audio/x-m4a";
		tracks["slow"]["mime"] = "audio/ogg; codecs=vorbis";
		peer = new test::backend_peer(nlohmann::json{{"tokens", {TOKEN}}, {"tracks", tracks}});
		test::write_text(peer->dir() / "whole-track", audio());
	}

	static void TearDownTestSuite() { delete peer; }

	// "slow" comes in pieces with pauses, "stall" stops after a few bytes,
	// "empty" has none, "whole" comes whole whatever range was asked for,
	// "badrange" answers with a range that was not asked for.
	static void script_misbehaviour()
	{
		const auto on = [](const char *id, nlohmann::json rule) {
			rule["service"] = "content";
			rule["path"] = std::string("/v1/tracks/") + id;
			rule["times"] = 0;
			return rule;
		};
		const nlohmann::json ogg = {{"Content-Type", "audio/ogg"}, {"ETag", "\"audio-v1\""}};
		peer->script({on("slow", {{"chunk", 16384}, {"pause_ms", 50}}),
			      on("stall", {{"status", 200},
					   {"headers", {{"Content-Type", "audio/ogg"}, {"Content-Length", "1000"}}},
					   {"body", std::string(10, 'x')},
					   {"stall_after", 10}}),
			      on("empty", {{"status", 200}, {"headers", ogg}}),
			      on("whole", {{"status", 200},
					   {"headers", ogg},
					   {"body_file", (peer->dir() / "whole-track").string()}}),
			      on("badrange", {{"status", 206},
					      {"headers",
					       {{"Content-Type", "audio/ogg"}, {"Content-Range", "bytes 0-9/200000"}}},
					      {"body", audio().substr(0, 10)}})});
	}

	void SetUp() override
	{
		loop = std::make_unique<qarn_select>();
		loop->init();
		auth.token = TOKEN;
		context.auth = &auth;
		sink = std::make_unique<recording_sink>(*loop);
		peer->reset();
		script_misbehaviour();
	}

	void TearDown() override
	{
		test::run_until(*loop, [&] { return loop->is_empty(); });
		loop->dispose();
		loop.reset();
	}

	request_creator creator()
	{
		return [this](request_ptr request) -> request_handle_ptr {
			return std::make_shared<request_tinyhttp>(context, *loop, std::move(request));
		};
	}

	track_fetch_params params(const std::string &track, int32_t offset = 0) const
	{
		track_fetch_params p;
		p.content_url = peer->url("content");
		p.track_id = track;
		p.quality = "high";
		p.offset = offset;
		return p;
	}

	// Runs one download to its end.
	std::shared_ptr<track_fetch> run(const track_fetch_params &p)
	{
		std::shared_ptr<track_fetch> fetch = track_fetch::start(creator(), p, *sink);
		EXPECT_TRUE(test::run_until(*loop, [&] { return sink->done > 0; }, 20 * NS_PER_SEC));
		return fetch;
	}

	static test::backend_peer *peer;
	std::unique_ptr<qarn_select> loop;
	test::fake_auth auth;
	request_context context;
	std::unique_ptr<recording_sink> sink;
};

test::backend_peer *TrackFetchTest::peer = nullptr;

TEST(TrackAudioPath, EncodesTheIdAndQuality)
{
	EXPECT_EQ(track_audio_path("abc", "high", track_usage::STREAM), "/v1/tracks/abc?quality=high&usage=stream");
	EXPECT_EQ(track_audio_path("a/b c?d&e#", "x y", track_usage::CACHE),
		  "/v1/tracks/a%2Fb%20c%3Fd%26e%23?quality=x%20y&usage=cache");
}

TEST_F(TrackFetchTest, WholeTrackStreamsWithTheTokenToTheContentHostOnly)
{
	test::captured_log log;
	run(params("track:1"));
	EXPECT_EQ(sink->done, 1);
	ASSERT_FALSE(sink->result) << ret_to_string(sink->result);
	ASSERT_EQ(sink->replies.size(), 1u);
	const track_reply &reply = sink->replies[0];
	EXPECT_EQ(reply.content_type, content_type_t::OGG_VORBIS);
	EXPECT_EQ(reply.mime, "audio/ogg");
	EXPECT_EQ(reply.etag, "\"audio-v1\"");
	EXPECT_EQ(reply.total_size, static_cast<int64_t>(AUDIO_SIZE));
	EXPECT_EQ(reply.offset, 0);
	EXPECT_TRUE(sink->bytes == audio());
	const std::vector<test::backend_request> asked = peer->requests("content");
	ASSERT_EQ(asked.size(), 1u);
	EXPECT_EQ(asked[0].target, "/v1/tracks/track%3A1?quality=high&usage=stream");
	EXPECT_EQ(asked[0].header("authorization"), std::string("Bearer ") + TOKEN);
	// The TLS engine's own byte dumps aside, no record holds the token.
	for (const auto &record : log.records())
		if ((record.tags & LOG_SSL) == 0) {
			EXPECT_EQ(record.text.find(TOKEN), std::string::npos) << record.text;
		}

	// The service's redirect leads to the audio host, which gets no token.
	sink = std::make_unique<recording_sink>(*loop);
	run(params("moved"));
	ASSERT_FALSE(sink->result) << ret_to_string(sink->result);
	EXPECT_TRUE(sink->bytes == audio());
	const test::backend_request hop = peer->requests("content").back();
	EXPECT_EQ(hop.path, "/audio/moved");
	EXPECT_EQ(hop.status, 200);
	EXPECT_EQ(hop.header("authorization"), "");
	EXPECT_EQ(sink->replies.at(0).etag, "\"audio-v1\"");
}

TEST_F(TrackFetchTest, ResumedDownloadsDeliverFromTheirOffset)
{
	// A range reply, a redirect carrying the range, and a server that
	// ignores the range and sends the whole track.
	for (const char *track : {"track:2", "moved", "whole"}) {
		SCOPED_TRACE(track);
		sink = std::make_unique<recording_sink>(*loop);
		run(params(track, 150000));
		ASSERT_FALSE(sink->result) << ret_to_string(sink->result);
		ASSERT_EQ(sink->replies.size(), 1u);
		EXPECT_EQ(sink->replies[0].offset, 150000);
		EXPECT_EQ(sink->replies[0].total_size, static_cast<int64_t>(AUDIO_SIZE));
		EXPECT_TRUE(sink->bytes == audio().substr(150000));
	}
}

TEST_F(TrackFetchTest, FailedDownloadsEndOnceWithTheirReason)
{
	struct failure {
		const char *track;
		int32_t offset;
		ret_code_t code;
	};
	const failure cases[] = {
		{"missing", 0, FAIL_NOT_FOUND},
		{"blocked", 0, T_FAIL_UNAVAILABLE_LEGAL_REASONS},
		{"stall", 0, FAIL_TIMEOUT},
		{"empty", 0, FAIL_BAD_DATA},
		{"badrange", 100, FAIL_BAD_DATA},
		{"whole", 300000, FAIL_BAD_DATA},
	};
	for (const failure &c : cases) {
		SCOPED_TRACE(c.track);
		sink = std::make_unique<recording_sink>(*loop);
		track_fetch_params p = params(c.track, c.offset);
		// Only the stalled download waits for the time-out: the others get
		// ten times as long, so a loaded machine's slow connect is no stall.
		p.timeout = (c.code == FAIL_TIMEOUT ? 1 : 10) * NS_PER_SEC * test::emulation_slowdown();
		run(p);
		EXPECT_EQ(sink->done, 1);
		EXPECT_TRUE(ret_has_code(sink->result, c.code)) << ret_to_string(sink->result);
	}

	// The token never travels over plain HTTP.
	sink = std::make_unique<recording_sink>(*loop);
	track_fetch_params plain = params("track:3");
	plain.content_url = "http://localhost:" + std::to_string(peer->port("content"));
	run(plain);
	EXPECT_TRUE(ret_has_code(sink->result, FAIL_ACCESS_DENIED)) << ret_to_string(sink->result);
}

TEST_F(TrackFetchTest, SlowSinkTakesTheBodyAtItsOwnPace)
{
	sink->take_at_most = 3000;
	sink->answer_later = true;
	run(params("slow"));
	ASSERT_FALSE(sink->result) << ret_to_string(sink->result);
	EXPECT_EQ(sink->replies.at(0).content_type, content_type_t::OGG_VORBIS);
	EXPECT_EQ(sink->replies.at(0).mime, "audio/ogg");
	EXPECT_GE(sink->offers, static_cast<int>(AUDIO_SIZE / 3000));
	EXPECT_TRUE(sink->bytes == audio());

	sink = std::make_unique<recording_sink>(*loop);
	run(params("m4a"));
	EXPECT_EQ(sink->replies.at(0).content_type, content_type_t::M4A_AAC);
}

TEST_F(TrackFetchTest, ASinkHoldingBytesIsNoStalledServer)
{
	// The player's buffer may stay full for longer than the server may be
	// silent; only the server's silence counts. The limit leaves room for a
	// sanitized TLS handshake on a busy machine, which it also bounds.
	sink->hold = true;
	track_fetch_params p = params("track:4");
	p.timeout = 1500 * NS_PER_MS;
	const std::shared_ptr<track_fetch> fetch = track_fetch::start(creator(), p, *sink);
	ASSERT_TRUE(test::run_until(*loop, [&] { return sink->held != nullptr || sink->done > 0; }));
	ASSERT_EQ(sink->done, 0) << ret_to_string(sink->result);
	const time_point_ns until = steady_now() + 2 * p.timeout;
	test::run_until(*loop, [&] { return sink->done > 0 || steady_now() >= until; });
	EXPECT_EQ(sink->done, 0) << ret_to_string(sink->result);
	sink->hold = false;
	(*std::exchange(sink->held, nullptr))(nullptr, sink->held_size);
	ASSERT_TRUE(test::run_until(*loop, [&] { return sink->done > 0; }));
	EXPECT_FALSE(sink->result) << ret_to_string(sink->result);
	EXPECT_TRUE(sink->bytes == audio());
}

TEST_F(TrackFetchTest, SinkFailureCancelAndDropEndTheDownload)
{
	sink->fail_with = QARN_RET(FAIL_DISKCACHE_FULL, "no room");
	run(params("slow"));
	EXPECT_EQ(sink->done, 1);
	EXPECT_TRUE(ret_has_code(sink->result, FAIL_DISKCACHE_FULL)) << ret_to_string(sink->result);

	sink = std::make_unique<recording_sink>(*loop);
	std::shared_ptr<track_fetch> fetch = track_fetch::start(creator(), params("slow"), *sink);
	ASSERT_TRUE(test::run_until(*loop, [&] { return sink->offers > 0; }));
	fetch->cancel(QARN_RET(FAIL_SHUTTING_DOWN, "stop"));
	EXPECT_EQ(sink->done, 1);
	EXPECT_TRUE(ret_has_code(sink->result, FAIL_SHUTTING_DOWN));
	fetch->cancel(QARN_RET(FAIL, "again"));
	EXPECT_EQ(sink->done, 1);

	// Cancelled by the sink while it takes bytes: the same single end.
	sink = std::make_unique<recording_sink>(*loop);
	fetch = track_fetch::start(creator(), params("slow"), *sink);
	sink->during_data = [&] { fetch->cancel(QARN_RET(FAIL_SHUTTING_DOWN, "stop inside")); };
	ASSERT_TRUE(test::run_until(*loop, [&] { return sink->done > 0; }));
	EXPECT_TRUE(ret_has_code(sink->result, FAIL_SHUTTING_DOWN));
	EXPECT_TRUE(test::run_until(*loop, [&] { return loop->is_empty(); }));
	EXPECT_EQ(sink->done, 1);

	// Dropped mid-way, from outside or inside the sink's call, the download
	// ends without calling back.
	for (const bool inside : {false, true}) {
		SCOPED_TRACE(inside);
		sink = std::make_unique<recording_sink>(*loop);
		fetch = track_fetch::start(creator(), params("slow"), *sink);
		if (inside)
			sink->during_data = [&] { fetch.reset(); };
		ASSERT_TRUE(test::run_until(*loop, [&] { return sink->offers > 0; }));
		fetch.reset();
		EXPECT_TRUE(test::run_until(*loop, [&] { return loop->is_empty(); }));
		EXPECT_EQ(sink->done, 0);
		EXPECT_LT(sink->bytes.size(), AUDIO_SIZE);
	}
}

// Before sign-in has brought a token a download waits for it, unsent; the
// wait ends with the token, a cancel or a drop. The gate is shared: once
// its patience is spent without a token (offline, refused), downloads go
// at once and meet the request layer's refusal, as before; a token held
// again and lost again opens a new wait.
TEST_F(TrackFetchTest, ADownloadAskedForBeforeSignInWaitsForTheToken)
{
	auth.token.reset();
	track_token_gate gate(&auth, *loop);
	track_fetch_params p = params("track:1");
	p.token_gate = &gate;
	test::captured_log log;
	std::shared_ptr<track_fetch> fetch = track_fetch::start(creator(), p, *sink);
	// Several looks for the token, none of them sent.
	const time_point_ns looked_from = steady_now();
	ASSERT_TRUE(test::run_until(*loop, [&] { return steady_now() - looked_from > 3 * track_token_gate::POLL; }));
	EXPECT_EQ(sink->done, 0);
	EXPECT_TRUE(peer->requests("content").empty());
	auth.token = TOKEN;
	ASSERT_TRUE(test::run_until(*loop, [&] { return sink->done > 0; }, 20 * NS_PER_SEC));
	ASSERT_FALSE(sink->result) << ret_to_string(sink->result);
	EXPECT_TRUE(sink->bytes == audio());
	ASSERT_EQ(peer->requests("content").size(), 1u);
	EXPECT_EQ(peer->requests("content")[0].header("authorization"), std::string("Bearer ") + TOKEN);
	EXPECT_TRUE(log.texts(LOG_ENGINE, log_severity::WARN).empty());

	// Cancelled or dropped while it waits: once with the reason, or never.
	auth.token.reset();
	sink = std::make_unique<recording_sink>(*loop);
	fetch = track_fetch::start(creator(), p, *sink);
	fetch->cancel(QARN_RET(FAIL_SHUTTING_DOWN, "stop"));
	EXPECT_EQ(sink->done, 1);
	EXPECT_TRUE(ret_has_code(sink->result, FAIL_SHUTTING_DOWN));
	sink = std::make_unique<recording_sink>(*loop);
	fetch = track_fetch::start(creator(), p, *sink);
	fetch.reset();
	auth.token = TOKEN;
	EXPECT_TRUE(test::run_until(*loop, [&] { return loop->is_empty(); }));
	EXPECT_EQ(sink->done, 0);
	EXPECT_EQ(peer->requests("content").size(), 1u);
}

TEST(TrackTokenGate, WaitsOncePerLossOfTheTokenWithinItsPatience)
{
	constexpr duration_ns PATIENCE = 10 * NS_PER_SEC;
	test::fake_auth auth;
	qarn_select loop;
	track_token_gate gate(&auth, loop, PATIENCE);
	constexpr time_point_ns T = 1000 * NS_PER_SEC;
	EXPECT_TRUE(gate.holds(T));
	EXPECT_TRUE(gate.holds(T + PATIENCE - 1));
	// Spent: every later download goes at once, whenever it is asked for.
	EXPECT_FALSE(gate.holds(T + PATIENCE));
	EXPECT_FALSE(gate.holds(T + 5 * PATIENCE));
	auth.token = "";
	EXPECT_FALSE(gate.holds(T + 6 * PATIENCE)) << "an empty token is none";
	auth.token = TOKEN;
	EXPECT_FALSE(gate.holds(T + 7 * PATIENCE));
	// Lost again: a new wait.
	auth.token.reset();
	EXPECT_TRUE(gate.holds(T + 8 * PATIENCE));
	EXPECT_FALSE(gate.holds(T + 9 * PATIENCE));
	// Nothing waits without an authentication module.
	track_token_gate none(nullptr, loop, PATIENCE);
	EXPECT_FALSE(none.holds(T));
}

// The wait follows the sign-in: while one is under way or due a download
// waits past the patience, up to the ceiling from the first download that
// found no token; once it has failed, downloads go at once; once nothing is
// known of one, the patience holds as before.
TEST(TrackTokenGate, WaitsWhileASignInIsAwaitedAndNotOnceItFailed)
{
	constexpr duration_ns PATIENCE = 10 * NS_PER_SEC;
	constexpr duration_ns CEILING = track_token_gate::SIGN_IN_CEILING;
	struct gate_case {
		sign_in_state state;
		duration_ns after;
		bool holds;
	};
	const gate_case cases[] = {
		{sign_in_state::awaited, 0, true},
		{sign_in_state::awaited, 25 * NS_PER_SEC, true},
		{sign_in_state::awaited, 40 * NS_PER_SEC, true},
		{sign_in_state::awaited, CEILING - 1, true},
		{sign_in_state::awaited, CEILING, false},
		{sign_in_state::failed, 0, false},
		{sign_in_state::failed, 25 * NS_PER_SEC, false},
		{sign_in_state::unknown, PATIENCE - 1, true},
		{sign_in_state::unknown, PATIENCE, false},
		{sign_in_state::signed_in, PATIENCE - 1, true},
		{sign_in_state::signed_in, PATIENCE, false},
	};
	constexpr time_point_ns T = 1000 * NS_PER_SEC;
	for (const gate_case &c : cases) {
		SCOPED_TRACE(::testing::Message() << static_cast<int>(c.state) << " after " << to_seconds(c.after));
		test::fake_auth auth;
		qarn_select loop;
		track_token_gate gate(&auth, loop, PATIENCE);
		auth.sign_in = sign_in_state::awaited;
		ASSERT_TRUE(gate.holds(T));
		auth.sign_in = c.state;
		EXPECT_EQ(gate.holds(T + c.after), c.holds);
	}

	// A failed sign-in lets the downloads go; its retry under way holds
	// them again, within the same ceiling.
	test::fake_auth auth;
	qarn_select loop;
	track_token_gate gate(&auth, loop, PATIENCE);
	auth.sign_in = sign_in_state::awaited;
	EXPECT_TRUE(gate.holds(T));
	auth.sign_in = sign_in_state::failed;
	EXPECT_FALSE(gate.holds(T + 30 * NS_PER_SEC));
	auth.sign_in = sign_in_state::awaited;
	EXPECT_TRUE(gate.holds(T + 70 * NS_PER_SEC));
	EXPECT_FALSE(gate.holds(T + CEILING));
	// The token ends the wait, and its loss opens a new one.
	auth.token = TOKEN;
	EXPECT_FALSE(gate.holds(T + CEILING + 1));
	auth.token.reset();
	EXPECT_TRUE(gate.holds(T + 2 * CEILING));
}

} // namespace
} // namespace qarn
