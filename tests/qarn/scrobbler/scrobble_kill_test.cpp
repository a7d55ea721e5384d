// Every played entry reaches the back end once although the player is
// killed at random points while it reports: the player runs as a child
// process (this program again, in its child mode) over one cache directory,
// is killed and started again, and the radio service of the loopback back
// end, which takes a scrobble id only once, shows what arrived.

#include "qarn/socket/ssl_context.h"
#include "qarn/timeline/entry_filter.h"
#include "tests/qarn/scrobbler/scrobbler_fixture.h"
#include "tests/support/emulation.h"
#include "tests/support/socket_peers.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sys/wait.h>
#include <thread>

using namespace qarn;
using namespace qarn::test;
using enum timeline_flag;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr int ENTRIES = 60;
constexpr const char *CHILD_DIR = "SCROBBLE_KILL_DIR";
constexpr const char *CHILD_RADIO = "SCROBBLE_KILL_RADIO";
constexpr const char *CHILD_CA = "SCROBBLE_KILL_CA";

// Every entry that may still be reported.
class any_entry final : public qarn_timeline_entry_filter {
public:
	bool matches(const qarn_timeline_entry &) const override { return true; }
};

// The player of one run: started over the directory, the entries played
// once (a marker file says so), then reporting until nothing is left.
class ScrobbleKillChild : public scrobbler_fixture {
protected:
	static void SetUpTestSuite() {}
	static void TearDownTestSuite() {}
	void SetUp() override {}
};

class ScrobbleKill : public scrobbler_fixture {};

template <typename F>
bool wait_for(F done, duration_ns bound)
{
	const real_deadline give_up(bound);
	for (;;) {
		if (done())
			return true;
		if (give_up.passed())
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
}

// The child mode's settings, for the children this test starts only.
struct child_environment {
	child_environment(const fs::path &cache, const std::string &radio, const fs::path &ca)
	{
		::setenv(CHILD_DIR, cache.c_str(), 1);
		::setenv(CHILD_RADIO, radio.c_str(), 1);
		::setenv(CHILD_CA, ca.c_str(), 1);
	}
	~child_environment()
	{
		for (const char *name : {CHILD_DIR, CHILD_RADIO, CHILD_CA})
			::unsetenv(name);
	}
	child_environment(const child_environment &) = delete;
	child_environment &operator=(const child_environment &) = delete;
};

} // namespace

TEST_F(ScrobbleKillChild, Run)
{
	const char *dir_env = std::getenv(CHILD_DIR);
	if (dir_env == nullptr)
		GTEST_SKIP() << "the child mode of ScrobbleKill";
	app_fixture::SetUp();
	set_extra_trusted_pem(read_text(std::getenv(CHILD_CA)));
	const std::string cache = dir_env;
	app = make_app(module_table());
	qarn_config &config = app->get_config();
	config.set_string(config_level::ARGUMENT, cache, "diskcache_dir", nullptr);
	config.set_string(config_level::ARGUMENT, std::getenv(CHILD_RADIO), "radio_host", nullptr);
	config.set_int(config_level::ARGUMENT, 10, "timeline", "size", nullptr);
	app->find<fake_auth>()->token = "tok-player";
	ASSERT_FALSE(app->start());
	timeline = app->find<qarn_timeline>();
	scrobbler = app->find<qarn_scrobbler>();

	const fs::path marker = fs::path(cache) / "played";
	if (!fs::exists(marker)) {
		for (int i = 0; i < ENTRIES; ++i) {
			qarn_timeline_entry entry = played("k" + std::to_string(i));
			entry.timeline_hash = static_cast<uint32_t>(i);
			append(entry);
		}
		// Played entries are those the session file holds.
		for (int i = 0; i < 200 && timeline->get_unscrobbled_storage().is_append_in_flight(); ++i)
			ASSERT_FALSE(app->get_loop().run_for(NS_PER_MS));
		ASSERT_FALSE(app->save(nullptr));
		write_text(marker, "");
	}
	ASSERT_FALSE(app->find<qarn_task_manager_interface>()->run_now(qarn_scrobbler::TASK, QARN_FFL));
	const auto in_flight = [&] {
		const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
		for (qarn_timeline_entries *window :
		     {&timeline->get_entries(), &timeline->get_unscrobbled_storage().get_entries()})
			for (const qarn_timeline_entry &entry : *window)
				if (entry.has_flags(Scrobbling) && !entry.has_flags(ScrobbledFail))
					return true;
		return false;
	};
	const auto drained = [&] {
		return !scrobbler->has_pending_scrobbles(any_entry()) && !in_flight() &&
		       !fs::exists(app->get_session()->get_state_file_path("unscrobbled_tracks_read")) &&
		       !fs::exists(app->get_session()->get_state_file_path("unscrobbled_tracks_write"));
	};
	const time_point_ns end = steady_now() + 120 * NS_PER_SEC;
	while (!drained() && steady_now() < end)
		ASSERT_FALSE(app->get_loop().run_for(5 * NS_PER_MS));
	ASSERT_TRUE(drained());
	quit_and_shut_down(*app);
	app.reset();
	std::printf("DRAINED\n");
	std::fflush(stdout);
}

TEST_F(ScrobbleKill, EveryPlayedEntryArrivesOnceAcrossKillsAtRandomPoints)
{
	const fs::path cache = fs::path(dir) / "player";
	fs::create_directories(cache);
	const fs::path ca = fs::path(dir) / "ca.pem";
	write_text(ca, peer->ca_pem());
	const child_environment environment(cache, peer->url("radio"), ca);
	const std::vector<std::string> argv = {test::own_program(),
					       "--gtest_filter=ScrobbleKillChild.Run"};
	std::mt19937 random(std::random_device{}());
	std::uniform_int_distribution<int> delay_ms(20, 600);

	bool drained = false;
	std::string last_output;
	for (int run = 0; run < 12 && !drained; ++run) {
		SCOPED_TRACE(run);
		child_process child(argv, fs::path(dir) / ("child" + std::to_string(run) + ".log"), dir);
		// The first run plays the entries before it may be killed.
		if (run == 0) {
			ASSERT_TRUE(wait_for([&] { return fs::exists(cache / "played"); }, 60 * NS_PER_SEC));
		}
		// The last runs are left to finish.
		const duration_ns bound = run < 8 ? delay_ms(random) * NS_PER_MS : 150 * NS_PER_SEC;
		int status = 0;
		const bool exited = wait_for(
			[&] { return ::waitpid(child.pid(), &status, WNOHANG) == child.pid(); }, bound);
		if (exited) {
			ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.output();
			last_output = child.output();
			drained = last_output.find("DRAINED") != std::string::npos;
		} else {
			child.signal(SIGKILL);
		}
	}
	ASSERT_TRUE(drained) << last_output;

	std::map<std::string, std::string> accepted;
	std::set<std::string> ids;
	for (const backend_request &r : since_start("radio")) {
		const json body = json::parse(r.body, nullptr, false);
		// Cut by a kill while it was sent: the service took nothing of it.
		if (body.is_discarded() || r.status == 0)
			continue;
		const std::string track = body.value("track_id", "");
		const std::string id = body.value("scrobble_id", "");
		if (r.status == 201) {
			EXPECT_TRUE(accepted.emplace(track, id).second) << track << " arrived twice";
			EXPECT_TRUE(ids.insert(id).second) << id;
		} else if (r.status == 409) {
			// Sent again after a kill, under the id it arrived with.
			EXPECT_EQ(accepted[track], id) << track;
		} else {
			ADD_FAILURE() << "status " << r.status << " for " << track;
		}
	}
	EXPECT_EQ(accepted.size(), static_cast<size_t>(ENTRIES));
}
