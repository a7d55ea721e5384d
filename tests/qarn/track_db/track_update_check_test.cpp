/*
 * Follows an update check from the request it builds to the marks it leaves on a track's record.
 * The first tests call the two halves directly: make_update_check_request turns a stored tag and
 * the settings into a request, and apply_update_check_answer turns a status, a tag and the request
 * layer's result into an outcome and flags. The fixture's tests then run real requests on a select
 * loop against a scripted local peer, mostly through track_update_checker. There a check marks its
 * track as pending, the loop carries the request, and a report arrives once the answer has been
 * applied, so a test must turn the loop before it looks at reports.
 */
#include "qarn/track_db/track_update_check.h"

#include "qarn/config.h"
#include "qarn/request/request_tinyhttp.h"
#include "qarn/socket/select.h"
#include "qarn/util/metrics.h"
#include "tests/qarn/fake_auth.h"
#include "tests/qarn/socket/loop_test_util.h"
#include "tests/qarn/track_db/files_track_db.h"
#include "tests/support/captured_log.h"
#include "tests/qarn/socket/backend_peer.h"
#include "tests/support/socket_peers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qarn {
namespace {

// The one token the peer is told to accept and the one the fake auth hands out. The log search
// further down looks for this very text.
constexpr const char *CHECK_TOKEN = "tok-8c1d77";
// The double quotes belong to an entity tag's value, so they are stored, sent and compared along
// with the rest.
constexpr const char *OLD_TAG = "\"audio-v1\"";
constexpr const char *NEW_TAG = "\"audio-v2\"";

std::string header_of(const qarn_request &request, const std::string &name)
{
	// A header that is missing and one that is empty both come back as an empty string. The lookup
	// uses the name as given, so callers pass it in lower case.
	const auto found = request.resp.response_headers.find(name);
	return found == request.resp.response_headers.end() ? "" : found->second;
}

TEST(TrackUpdateCheckRequest, CarriesTheStoredTagAndTheSettings)
{
	test::files_track_db db;
	db.add("t:1", OLD_TAG);
	test::fake_auth auth;
	auth.token = CHECK_TOKEN;
	qarn_config config;
	// Set at ARGUMENT level, so the host is taken as it stands and the URL can be compared
	// exactly.
	config.set_string(config_level::ARGUMENT, "https://content.example", "content_host", nullptr);
	config.set_string(config_level::RUNTIME, "high", "bitrate", nullptr);
	config.set_string(config_level::RUNTIME, "audio/x-test", "track_request_accept", nullptr);

	// The id is percent-encoded as a single path segment: the colon in "t:1" becomes %3A, and in
	// "../x?usage=stream#" the slash, question mark, equals sign and hash are all escaped while
	// the dots stay.
	struct made_case {
		const char *id;
		const char *path;
		const char *inm;
	};
	const made_case cases[] = {
		{"t:1", "/v1/tracks/t%3A1", OLD_TAG},
		// Not in the index: the check still goes, with an empty tag.
		{"unknown", "/v1/tracks/unknown", ""},
		// An id cannot reach another path or the query.
		{"../x?usage=stream#", "/v1/tracks/..%2Fx%3Fusage%3Dstream%23", ""},
	};
	for (const made_case &c : cases) {
		SCOPED_TRACE(c.id);
		std::shared_ptr<qarn_request_track_redirect> request;
		ASSERT_FALSE(make_update_check_request(db, &auth, config, qarn_track_id(c.id), request));
		ASSERT_NE(request, nullptr);
		EXPECT_EQ(request->req.url.host, "content.example");
		EXPECT_EQ(request->req.url.path, c.path);
		EXPECT_EQ(request->req.url.query, "quality=high&usage=cache");
		EXPECT_EQ(request->req.path_pattern, TRACK_UPDATE_PATH_FORMAT);
		// A HEAD request asks for the headers alone, which is enough to compare tags without
		// fetching the audio.
		EXPECT_NE(request->req.flags & REQUEST_FLAG_HEAD, 0u);
		EXPECT_EQ(request->req.headers,
			  (header_map{{"If-None-Match", c.inm}, {"accept", "audio/x-test"}}));
		// Both hooks must be in place before the request is sent: one restores the tag on a
		// redirected hop, the other takes any body that arrives after all.
		EXPECT_TRUE(request->req.redirect_callback);
		EXPECT_TRUE(request->req.data_callback);
	}

	// Without a bitrate setting the quality is present and empty; without a
	// token nothing is made.
	config.set_string(config_level::RUNTIME, "", "bitrate", nullptr);
	std::shared_ptr<qarn_request_track_redirect> request;
	ASSERT_FALSE(make_update_check_request(db, &auth, config, qarn_track_id("t:1"), request));
	EXPECT_EQ(request->req.url.query, "quality=&usage=cache");
	// An absent token and an empty one are refused alike. The pointer still holds the request made
	// just above, so it is reset first; otherwise the null check would say nothing about the
	// refused call.
	for (const std::optional<std::string> &token : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
		auth.token = token;
		request.reset();
		EXPECT_TRUE(ret_has_code(make_update_check_request(db, &auth, config, qarn_track_id("t:1"), request),
					 FAIL_NO_ACCESS_TOKEN));
		EXPECT_EQ(request, nullptr);
	}
	// A null auth is treated as having no token rather than being dereferenced.
	EXPECT_TRUE(ret_has_code(make_update_check_request(db, nullptr, config, qarn_track_id("t:1"), request),
				 FAIL_NO_ACCESS_TOKEN));
}

TEST(TrackUpdateCheckAnswer, OnlyAWholeAnswerWithANewTagOutdatesTheTrack)
{
	// The layer field is what the request layer returned for the transfer, apart from the status.
	// A 304 arrives there as an error, T_FAIL_NOT_MODIFIED, and still has to end as a successful
	// check.
	struct answer_table_case {
		int status;
		const char *etag;
		ret_code_t layer;
		track_update_outcome outcome;
	};
	// The stored tag is OLD_TAG in each row. In the first row the answer's tag differs from it,
	// yet the track is up to date: a 304 settles the matter before tags are compared. With a 200
	// or 204 it is the tag that decides.
	const answer_table_case cases[] = {
		{304, NEW_TAG, T_FAIL_NOT_MODIFIED, track_update_outcome::UP_TO_DATE},
		{200, NEW_TAG, ret_code_t{}, track_update_outcome::OUTDATED},
		{204, NEW_TAG, ret_code_t{}, track_update_outcome::OUTDATED},
		{200, OLD_TAG, ret_code_t{}, track_update_outcome::UP_TO_DATE},
		{200, "", ret_code_t{}, track_update_outcome::NO_TAG},
		// The reply broke after its status: nothing is learnt from it.
		{200, NEW_TAG, FAIL_TIMEOUT, track_update_outcome::FAILED},
		{0, "", FAIL_TIMEOUT, track_update_outcome::FAILED},
		{404, NEW_TAG, FAIL_NOT_FOUND, track_update_outcome::FAILED},
	};
	test::files_track_db db;
	db.add("t:1", OLD_TAG);
	for (const answer_table_case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.status << " " << c.etag << " " << c.layer);
		// The rows share one record, so each starts with the pending mark set and the outdated
		// mark cleared; what an earlier row left behind cannot make a later one pass.
		ASSERT_FALSE(db.change_flags(qarn_track_id("t:1"), track_flag::PENDING_ETAG_CHECK, track_flag::OUTDATED,
					     QARN_FFL));
		qarn_request request;
		request.resp.resp_code = c.status;
		// An empty tag in the table means that the answer has no etag header at all.
		if (*c.etag != '\0')
			request.resp.response_headers["etag"] = c.etag;
		const ret_t layer = c.layer == ret_code_t{} ? ret_t{} : QARN_RET(c.layer, "from the layer");
		track_update_outcome outcome = track_update_outcome::UP_TO_DATE;
		const ret_t result = apply_update_check_answer(db, qarn_track_id("t:1"), request, layer, outcome);
		EXPECT_EQ(outcome, c.outcome) << track_update_outcome_name(outcome);
		// The result is an error exactly when the outcome is FAILED, so the 304's error code must
		// not reach the caller.
		EXPECT_EQ(static_cast<bool>(result), c.outcome == track_update_outcome::FAILED) << ret_to_string(result);
		if (c.outcome == track_update_outcome::FAILED) {
			// The layer's own code stays findable in the returned error, which lets a caller tell
			// a timeout from a missing track.
			EXPECT_TRUE(ret_has_code(result, c.layer));
		}
		const uint64_t flags = db.flags_of("t:1");
		// The pending mark goes in every row, failures included; a record that kept it would look
		// as if its check were still running.
		EXPECT_EQ(flags & track_flag::PENDING_ETAG_CHECK, 0u);
		EXPECT_EQ((flags & track_flag::OUTDATED) != 0, c.outcome == track_update_outcome::OUTDATED);
	}
}

// A record without its entity tag is outdated only when its audio is not
// stored whole; whole audio takes the answer's tag, so the next check sends
// it.
TEST(TrackUpdateCheckAnswer, ATaglessRecordOfWholeAudioTakesTheAnswersTag)
{
	// Only OFFLINE counts as stored whole here. A record with just PREFETCHED is outdated by a
	// tagged answer and stays without a tag, because the new tag would not describe the part
	// already stored.
	const struct {
		const char *name;
		uint64_t flags;
		const char *answer_tag;
		track_update_outcome outcome;
		const char *stored_after;
	} cases[] = {
		{"whole", track_flag::OFFLINE, NEW_TAG, track_update_outcome::UP_TO_DATE, NEW_TAG},
		{"whole, no tag in the answer", track_flag::OFFLINE, "", track_update_outcome::NO_TAG, ""},
		{"not stored", 0, NEW_TAG, track_update_outcome::OUTDATED, ""},
		{"part stored only", track_flag::PREFETCHED, NEW_TAG, track_update_outcome::OUTDATED, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		test::files_track_db db;
		db.add("t:1", "", c.flags);
		qarn_request request;
		request.resp.resp_code = 200;
		if (*c.answer_tag != '\0')
			request.resp.response_headers["etag"] = c.answer_tag;
		// Starts as FAILED, which no row expects, so each row passes only if the call writes the
		// outcome.
		track_update_outcome outcome = track_update_outcome::FAILED;
		EXPECT_FALSE(apply_update_check_answer(db, qarn_track_id("t:1"), request, {}, outcome));
		EXPECT_EQ(outcome, c.outcome) << track_update_outcome_name(outcome);
		EXPECT_EQ((db.flags_of("t:1") & track_flag::OUTDATED) != 0, c.outcome == track_update_outcome::OUTDATED);
		qarn_track *track = nullptr;
		ASSERT_FALSE(db.get(qarn_track_id("t:1"), &track));
		// The record is read again through the database, so this sees the tag that was stored and
		// not just the outcome that was returned.
		EXPECT_EQ(track->etag, c.stored_after);
	}
}

// The content service's path of a track.
std::string check_path_of(const std::string &id)
{
	// Only the colon is escaped, which is enough for the ids scripted below: "ignores:old" gives
	// "/v1/tracks/ignores%3Aold". The result has to match the path the request is sent with, or
	// the peer's rule for that id would not apply.
	std::string out = "/v1/tracks/";
	for (const char c : id)
		out += c == ':' ? std::string("%3A") : std::string(1, c);
	return out;
}

// One peer serves the whole suite, while the loop, database, settings and reports are new for each
// test. The request creator and the checker's report function capture the fixture, and the handles
// refer to its loop and context, so the checker must be gone and the loop drained before these
// members are destroyed.
class TrackUpdateCheckTest : public ::testing::Test {
protected:
	// The content service holds the "current" and "moved" tracks, all
	// tagged NEW_TAG; it sends the "moved" ones from a signed address.
	// "missing" it does not hold, "blocked" it may not give out.
	static void SetUpTestSuite()
	{
		nlohmann::json tracks;
		for (const char *id : {"current:1", "current:same", "current:old", "current:untagged", "moved:1",
				       "moved:same", "moved:old", "blocked"})
			tracks[id] = {{"audio", {{"pattern", 200000}}}, {"etag", NEW_TAG}};
		for (const char *id : {"moved:1", "moved:same", "moved:old"})
			tracks[id]["redirect"] = true;
		tracks["blocked"]["blocked"] = true;
		peer = new test::backend_peer(nlohmann::json{{"tokens", {CHECK_TOKEN}}, {"tracks", tracks}});
	}

	static void TearDownTestSuite() { delete peer; }

	// The other ids stand for a service or network that misbehaves: one
	// without tags ("notag"), one that ignores If-None-Match ("ignores"),
	// odd statuses, a redirect to plain HTTP, a broken status line, an
	// endless header, a hang-up and silence.
	static void script_misbehaviour()
	{
		const nlohmann::json audio = {{"Content-Type", "audio/ogg"}, {"Content-Length", "200000"}};
		// Copied from the plain audio headers before the tag is added, so "notag" and the
		// "ignores" answers differ by the ETag alone.
		nlohmann::json tagged = audio;
		tagged["ETag"] = NEW_TAG;
		const std::pair<const char *, nlohmann::json> rules[] = {
			{"notag", {{"status", 200}, {"headers", audio}}},
			{"ignores:same", {{"status", 200}, {"headers", tagged}}},
			{"ignores:old", {{"status", 200}, {"headers", tagged}}},
			{"teapot", {{"status", 418}}},
			{"broken", {{"status", 503}}},
			{"downgrade", {{"status", 302}, {"headers", {{"Location", "http://localhost:1/audio/x"}}}}},
			{"garbage", {{"raw", "HTTP/1.1 two hundred\r\nETag: \"x\"\r\n\r\n"}}},
			{"hugeheader",
			 {{"raw", "HTTP/1.1 200 OK\r\nETag: \"" + std::string(100000, 'e') + "\"\r\n\r\n"}}},
			{"hangup", {{"drop", true}}},
			{"stall", {{"stall", true}}},
		};
		nlohmann::json script = nlohmann::json::array();
		for (const auto &[id, rule] : rules) {
			// The rules above hold only the behaviour. Service and path are merged in here, which
			// ties each rule to the request for its own id.
			script.push_back(rule);
			script.back().update({{"service", "content"}, {"path", check_path_of(id)}, {"times", 0}});
		}
		peer->script(script);
	}

	void SetUp() override
	{
		// The peer outlives the tests, so each test resets it and hands it the script again.
		peer->reset();
		script_misbehaviour();
		loop = std::make_unique<qarn_select>();
		loop->init();
		auth.token = CHECK_TOKEN;
		context.auth = &auth;
		// At RUNTIME level a plain http address would be passed over in favour of the
		// environment's own host, so these checks depend on the peer's address being an https one.
		config.set_string(config_level::RUNTIME, peer->url("content"), "content_host", nullptr);
		config.set_string(config_level::RUNTIME, "high", "bitrate", nullptr);
	}

	void TearDown() override
	{
		// The order matters. Dropping the checker lets go of the checks still running, the loop
		// then turns until nothing is left on it, and only after that is it disposed and freed.
		checker.reset();
		test::run_until(*loop, [&] { return loop->is_empty(); });
		loop->dispose();
		loop.reset();
	}

	request_creator creator()
	{
		// Each call makes a new handle, so checks started together do not share one. The handle
		// takes over the request pointer and refers to the fixture's context and loop.
		return [this](request_ptr request) -> request_handle_ptr {
			return std::make_shared<request_tinyhttp>(context, *loop, std::move(request));
		};
	}

	// The clock given to the checker stands still at 1000, so checked_at can be compared exactly.
	// The request's timeout is ten seconds unless a test passes its own.
	void make_checker(duration_ns timeout = 10 * NS_PER_SEC)
	{
		track_update_checker_deps deps{db, &auth, config, creator(), [] { return time_point_ns{1000}; },
					       timeout, &metrics};
		checker = std::make_unique<track_update_checker>(
			std::move(deps), [this](const track_update_report &report) {
				// Keyed by track id, so reports.size() counts tracks heard from and not calls: a
				// second report for the same id would replace the first.
				reports[std::string(report.id.view())] = report;
			});
	}

	// Sends the request by itself and waits for its end.
	ret_t send(const request_ptr &request)
	{
		bool done = false;
		ret_t result;
		// The request's result leaves through the captured variable. What the callback returns is
		// its own success, not the request's.
		request->req.completion_callback = [&](const request_ptr &, ret_t r) -> ret_t {
			done = true;
			result = std::move(r);
			return {};
		};
		// The handle is held in a local variable so that it stays alive while the loop is turned;
		// the request's end is known only once the completion callback has run.
		request_handle_ptr handle = creator()(request);
		handle->perform();
		EXPECT_TRUE(test::run_until(*loop, [&] { return done; }, 20 * NS_PER_SEC));
		return result;
	}

	static test::backend_peer *peer;
	std::unique_ptr<qarn_select> loop;
	test::fake_auth auth;
	request_context context;
	qarn_config config;
	test::files_track_db db;
	qarn_metrics metrics;
	std::unique_ptr<track_update_checker> checker;
	std::map<std::string, track_update_report> reports;
};

test::backend_peer *TrackUpdateCheckTest::peer = nullptr;

TEST_F(TrackUpdateCheckTest, TheTokenGoesToTheContentHostOnly)
{
	// Captures from before the first request, so the search at the end covers the direct answer
	// and the redirected one.
	test::captured_log log;
	db.add("current:1", OLD_TAG);
	std::shared_ptr<qarn_request_track_redirect> first;
	ASSERT_FALSE(make_update_check_request(db, &auth, config, qarn_track_id("current:1"), first));
	ASSERT_FALSE(send(first));
	// The stored tag is the old one and the peer holds NEW_TAG, so If-None-Match does not match
	// and the answer is a full 200 with the new tag.
	EXPECT_EQ(first->resp.resp_code, 200);
	const test::backend_request check = peer->requests("content").back();
	EXPECT_EQ(check.method, "HEAD");
	EXPECT_EQ(check.target, "/v1/tracks/current%3A1?quality=high&usage=cache");
	EXPECT_EQ(check.header("authorization"), std::string("Bearer ") + CHECK_TOKEN);
	// No track_request_accept is set in the fixture, so this is the value used by default.
	EXPECT_EQ(check.header("accept"), "audio/ogg");
	EXPECT_EQ(check.header("if-none-match"), OLD_TAG);
	EXPECT_EQ(header_of(*first, "etag"), NEW_TAG);

	// The service's redirect: the next hop has no token and no accept, and
	// the stored tag again.
	db.add("moved:1", NEW_TAG);
	std::shared_ptr<qarn_request_track_redirect> moved;
	ASSERT_FALSE(make_update_check_request(db, &auth, config, qarn_track_id("moved:1"), moved));
	// This calls the request layer without the checker, so the 304 is still an error code here;
	// turning it into "up to date" is the work of apply_update_check_answer.
	EXPECT_TRUE(ret_has_code(send(moved), T_FAIL_NOT_MODIFIED));
	EXPECT_EQ(moved->resp.resp_code, 304);
	// The last request the peer saw is the second hop, the one made to the address it redirected
	// to.
	const test::backend_request hop = peer->requests("content").back();
	EXPECT_EQ(hop.path, "/audio/moved%3A1");
	EXPECT_EQ(hop.header("authorization"), "");
	EXPECT_EQ(hop.header("accept"), "");
	EXPECT_EQ(hop.header("if-none-match"), NEW_TAG);

	// The TLS engine's own byte dumps aside, no record holds the token.
	for (const auto &record : log.records())
		if ((record.tags & LOG_SSL) == 0) {
			EXPECT_EQ(record.text.find(CHECK_TOKEN), std::string::npos) << record.text;
		}
}

TEST_F(TrackUpdateCheckTest, AnswersSetTheFlagsTheyMean)
{
	// The stored field is the tag in the index before the check. The code field is looked for in
	// the report's error, and an empty code means that the check must succeed whatever its
	// outcome.
	struct answer_case {
		const char *id;
		const char *stored;
		track_update_outcome outcome;
		// 0: the check succeeds.
		ret_code_t code;
	};
	const answer_case cases[] = {
		{"current:same", NEW_TAG, track_update_outcome::UP_TO_DATE, ret_code_t{}},
		{"current:old", OLD_TAG, track_update_outcome::OUTDATED, ret_code_t{}},
		// A track stored whole without a tag (it was lost to a power cut
		// before the index's write-back) takes the first one seen.
		{"current:untagged", "", track_update_outcome::UP_TO_DATE, ret_code_t{}},
		{"moved:same", NEW_TAG, track_update_outcome::UP_TO_DATE, ret_code_t{}},
		{"moved:old", OLD_TAG, track_update_outcome::OUTDATED, ret_code_t{}},
		{"notag", OLD_TAG, track_update_outcome::NO_TAG, ret_code_t{}},
		{"ignores:same", NEW_TAG, track_update_outcome::UP_TO_DATE, ret_code_t{}},
		{"ignores:old", OLD_TAG, track_update_outcome::OUTDATED, ret_code_t{}},
		{"missing", OLD_TAG, track_update_outcome::FAILED, FAIL_NOT_FOUND},
		{"blocked", OLD_TAG, track_update_outcome::FAILED, T_FAIL_UNAVAILABLE_LEGAL_REASONS},
		{"teapot", OLD_TAG, track_update_outcome::FAILED, FAIL_REQUEST},
		{"broken", OLD_TAG, track_update_outcome::FAILED, T_FAIL_SERVER_ERROR},
		{"garbage", OLD_TAG, track_update_outcome::FAILED, FAIL_REQUEST},
		{"hugeheader", OLD_TAG, track_update_outcome::FAILED, FAIL_REQUEST},
		{"hangup", OLD_TAG, track_update_outcome::FAILED, FAIL_REQUEST},
		{"downgrade", OLD_TAG, track_update_outcome::FAILED, FAIL_REQUEST},
	};
	for (const answer_case &c : cases)
		db.add(c.id, c.stored);
	test::captured_log log;
	make_checker();
	// All at once, each on its own connection.
	for (const answer_case &c : cases)
		ASSERT_FALSE(checker->check(qarn_track_id(c.id))) << c.id;
	// The loop has not turned since the checks were started, so no answer can have been applied
	// yet. The mark must therefore already be set when check returns.
	for (const answer_case &c : cases)
		EXPECT_NE(db.flags_of(c.id) & track_flag::PENDING_ETAG_CHECK, 0u) << c.id;
	// The ids in the table are all different, so sixteen entries in the map mean that each check
	// has reported.
	ASSERT_TRUE(test::run_until(*loop, [&] { return reports.size() == std::size(cases); }, 30 * NS_PER_SEC));
	EXPECT_EQ(checker->running(), 0u);

	for (const answer_case &c : cases) {
		SCOPED_TRACE(c.id);
		const track_update_report &report = reports.at(c.id);
		EXPECT_EQ(report.outcome, c.outcome) << track_update_outcome_name(report.outcome);
		EXPECT_EQ(report.checked_at, 1000);
		if (c.code == ret_code_t{}) {
			EXPECT_FALSE(report.result) << ret_to_string(report.result);
		} else {
			// A failure carries two codes: the specific one, such as FAIL_NOT_FOUND for "missing",
			// and the general FAIL_REQUEST around it. Callers may test for either.
			EXPECT_TRUE(ret_has_code(report.result, c.code)) << ret_to_string(report.result);
			EXPECT_TRUE(ret_has_code(report.result, FAIL_REQUEST)) << ret_to_string(report.result);
		}
		const uint64_t flags = db.flags_of(c.id);
		EXPECT_EQ(flags & track_flag::PENDING_ETAG_CHECK, 0u);
		EXPECT_EQ((flags & track_flag::OUTDATED) != 0, c.outcome == track_update_outcome::OUTDATED);
		// An outdated track keeps its OFFLINE mark: the check says that newer audio exists and
		// does not touch what is stored.
		EXPECT_NE(flags & track_flag::OFFLINE, 0u);
		// Every failed check leaves a record naming its track.
		const std::string failed = std::string("Update check of track ") + c.id + " failed";
		// The count must be exactly one for a failed track and zero for any other, so a failure
		// logged twice at this level would show up as well.
		const std::vector<std::string> warnings = log.texts(LOG_TRACKDB, log_severity::WARN);
		EXPECT_EQ(std::ranges::count_if(warnings,
						[&](const std::string &t) { return t.find(failed) != std::string::npos; }),
			  c.outcome == track_update_outcome::FAILED ? 1 : 0);
	}

	// Only the two outcomes that say something of the stored audio count.
	const auto counted = [&](track_tag_outcome outcome) {
		return metrics.families().track_tag_check.at(outcome)->Value();
	};
	// The expected number is taken from the table, so new rows adjust it by themselves. As it
	// stands there are four rows up to date and three outdated; the NO_TAG row and the eight
	// failures add to neither counter.
	const auto cases_of = [&](track_update_outcome outcome) {
		return static_cast<double>(std::ranges::count(cases, outcome, &answer_case::outcome));
	};
	EXPECT_EQ(counted(TRACK_TAG_UP_TO_DATE), cases_of(track_update_outcome::UP_TO_DATE));
	EXPECT_EQ(counted(TRACK_TAG_OUTDATED), cases_of(track_update_outcome::OUTDATED));

	// What the checks learnt survives a restart.
	db.reopen();
	for (const answer_case &c : cases)
		EXPECT_EQ((db.flags_of(c.id) & track_flag::OUTDATED) != 0, c.outcome == track_update_outcome::OUTDATED)
			<< c.id;
}

TEST_F(TrackUpdateCheckTest, ASilentServerFailsTheCheckInTime)
{
	db.add("stall", OLD_TAG);
	// One second for the check against twenty for the wait, which leaves room for a slow machine
	// without letting a check that ignores its timeout pass.
	make_checker(NS_PER_SEC);
	ASSERT_FALSE(checker->check(qarn_track_id("stall")));
	// The server stays silent for 30 s: only the check's own timeout ends it
	// within the bound.
	ASSERT_TRUE(test::run_until(*loop, [&] { return reports.size() == 1; }, 20 * NS_PER_SEC));
	const track_update_report &report = reports.at("stall");
	EXPECT_EQ(report.outcome, track_update_outcome::FAILED);
	EXPECT_TRUE(ret_has_code(report.result, FAIL_TIMEOUT)) << ret_to_string(report.result);
	// A timeout tells nothing about the audio, so the track must not be called outdated, and it
	// must not stay pending either.
	EXPECT_EQ(db.flags_of("stall") & (track_flag::PENDING_ETAG_CHECK | track_flag::OUTDATED), 0u);
}

TEST_F(TrackUpdateCheckTest, ChecksThatCannotGoLeaveNoMark)
{
	db.add("current:1", OLD_TAG);

	// No token: refused before anything is marked.
	auth.token.reset();
	make_checker();
	EXPECT_TRUE(ret_has_code(checker->check(qarn_track_id("current:1")), FAIL_NO_ACCESS_TOKEN));
	EXPECT_EQ(db.flags_of("current:1") & track_flag::PENDING_ETAG_CHECK, 0u);
	// The checker was given a pointer to this auth and sees the change without being made again.
	// The next check therefore gets past the token and fails for the missing entry instead.
	auth.token = CHECK_TOKEN;

	// A track the database does not hold has nothing to mark.
	EXPECT_TRUE(ret_has_code(checker->check(qarn_track_id("current:gone")), FAIL_NOT_FOUND));

	// No handle to run the request on.
	checker = std::make_unique<track_update_checker>(
		track_update_checker_deps{db, &auth, config, nullptr}, [](const track_update_report &) {});
	// The deps hold an empty creator here. The track exists and the token is there, so the error
	// comes from the missing handle; the track must end unmarked and the check must not count as
	// running.
	EXPECT_TRUE(ret_has_code(checker->check(qarn_track_id("current:1")), FAIL_UNAVAILABLE));
	EXPECT_EQ(db.flags_of("current:1") & track_flag::PENDING_ETAG_CHECK, 0u);
	EXPECT_EQ(checker->running(), 0u);
}

TEST_F(TrackUpdateCheckTest, NoTokenTravelsInTheClear)
{
	// The host program may start the player on a plain http content host;
	// the check then fails instead of sending the token.
	qarn_config clear;
	// ARGUMENT level is what lets a plain http host through; at RUNTIME level it would be passed
	// over and this case could not arise.
	clear.set_string(config_level::ARGUMENT, "http://localhost:" + std::to_string(peer->port("content")),
			 "content_host", nullptr);
	db.add("current:1", OLD_TAG);
	checker = std::make_unique<track_update_checker>(
		track_update_checker_deps{db, &auth, clear, creator()},
		[this](const track_update_report &report) { reports[std::string(report.id.view())] = report; });
	// Starting the check succeeds. The refusal arrives through the report, as FAIL_ACCESS_DENIED,
	// and the track ends with neither mark.
	ASSERT_FALSE(checker->check(qarn_track_id("current:1")));
	ASSERT_TRUE(test::run_until(*loop, [&] { return reports.size() == 1; }));
	const track_update_report &report = reports.at("current:1");
	EXPECT_EQ(report.outcome, track_update_outcome::FAILED);
	EXPECT_TRUE(ret_has_code(report.result, FAIL_ACCESS_DENIED)) << ret_to_string(report.result);
	EXPECT_EQ(db.flags_of("current:1") & (track_flag::PENDING_ETAG_CHECK | track_flag::OUTDATED), 0u);
}

TEST_F(TrackUpdateCheckTest, AnAnswerForATrackThatWentAwayChangesNothing)
{
	db.add("current:1", OLD_TAG);
	make_checker();
	ASSERT_FALSE(checker->check(qarn_track_id("current:1")));
	// The entry goes while its check runs.
	db.files->entries().clear();
	// The peer holds this track with a newer tag, so the request itself can succeed. The failure
	// comes from applying the answer: there is no entry left to take the flags.
	ASSERT_TRUE(test::run_until(*loop, [&] { return reports.size() == 1; }));
	const track_update_report &report = reports.at("current:1");
	EXPECT_EQ(report.outcome, track_update_outcome::FAILED);
	EXPECT_TRUE(ret_has_code(report.result, FAIL_NOT_FOUND)) << ret_to_string(report.result);
}

TEST_F(TrackUpdateCheckTest, ADroppedCheckerReportsNothingAndARestartClearsItsMarks)
{
	db.add("stall", OLD_TAG);
	make_checker();
	ASSERT_FALSE(checker->check(qarn_track_id("stall")));
	// Makes sure that the check is really under way before the checker is dropped; with nothing
	// running, the missing report would prove nothing.
	ASSERT_TRUE(test::run_until(*loop, [&] { return checker->running() == 1; }));
	checker.reset();
	test::run_until(*loop, [&] { return loop->is_empty(); });
	EXPECT_TRUE(reports.empty());
	// With the checker gone nobody applies an answer, so the mark stays on the record in memory.
	// Reopening the database is what clears it, and the track can then be checked afresh.
	EXPECT_NE(db.flags_of("stall") & track_flag::PENDING_ETAG_CHECK, 0u);
	db.reopen();
	EXPECT_EQ(db.flags_of("stall") & track_flag::PENDING_ETAG_CHECK, 0u);
}

} // namespace
} // namespace qarn
