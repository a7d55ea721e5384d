// The records a free or a failed create hands to the host's log callback on
// the host's own thread, the log module being gone: a host whose callback
// calls an entry for each line (each call writes a record of its own), or
// has another thread of its own call one, still gets its free or create
// back; and the last line says how many records found no room meanwhile.
// Then what the host is told of the records the log's bounds hold back, and
// of a context that free keeps. Players made in this process without a back
// end, as a C host makes them.

#include "tests/support/held_clocks.h"
#include "tests/support/socket_peers.h"
#include "tests/vantrelapi/demo_host.h"
#include "tools/host/host_audio.h"
#include "util/clock.h"
#include "vantrelapi/vantrel.h"
#include "vantrelapi/sdk_console_log_handler.h"
#include "vantrelapi/vantrel_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qarn::test {
namespace {

// Set on the test's thread around the free or create it calls: the lines
// handed there, not those of the log thread while the player ran.
thread_local bool handing_here = false;

void ask_for_metadata(vantrel *context)
{
	const vantrel_metadata_api_v2 *api = VANTREL_API_87GHV3.get_metadata_api();
	if (vantrel_track_metadata_v2 *metadata = api->get_metadata_for_current_track(context))
		api->free_track_metadata(metadata);
}

// A thread of the host's own that asks for the metadata each time the
// callback hands it a line; the callback waits for the answer.
class asking_thread {
public:
	explicit asking_thread(vantrel *const &context) : context_(context), thread_([this] { run(); }) {}
	~asking_thread()
	{
		{
			const std::lock_guard lock(mutex_);
			stop_ = true;
		}
		changed_.notify_all();
		thread_.join();
	}
	asking_thread(const asking_thread &) = delete;
	asking_thread &operator=(const asking_thread &) = delete;

	void ask_and_wait()
	{
		std::unique_lock lock(mutex_);
		const uint64_t ticket = ++asked_;
		changed_.notify_all();
		changed_.wait_for(lock, std::chrono::seconds(30), [&] { return answered_ >= ticket; });
	}

private:
	void run()
	{
		std::unique_lock lock(mutex_);
		for (;;) {
			changed_.wait(lock, [&] { return stop_ || asked_ > answered_; });
			if (stop_)
				return;
			vantrel *const context = context_;
			lock.unlock();
			ask_for_metadata(context);
			lock.lock();
			++answered_;
			changed_.notify_all();
		}
	}

	vantrel *const &context_;
	std::mutex mutex_;
	std::condition_variable changed_;
	uint64_t asked_ = 0;
	uint64_t answered_ = 0;
	bool stop_ = false;
	std::thread thread_;
};

// The host: its context (set once create has returned it), the lines handed
// on the test's thread and, while armed, an entry called for every line on
// any thread. Past LINE_BOUND lines handed it stops asking, so that a
// hand-over that never ends fails the test instead of hanging it.
struct log_host {
	static constexpr int64_t LINE_BOUND = 20000;

	vantrel *context = nullptr;
	bool armed = false;
	asking_thread *other = nullptr;
	int64_t asked = 0;
	std::vector<std::string> handed;
	// Called for each line handed on the test's thread.
	std::function<void()> on_handed;

	static void callback(const char *line, void *user_data)
	{
		auto *host = static_cast<log_host *>(user_data);
		if (handing_here) {
			host->handed.emplace_back(line);
			if (host->on_handed)
				host->on_handed();
			if (!host->armed || host->asked >= LINE_BOUND)
				return;
			++host->asked;
		} else if (!host->armed) {
			return;
		}
		if (host->other != nullptr)
			host->other->ask_and_wait();
		else
			ask_for_metadata(host->context);
	}
};

class HostLogHandOver : public ::testing::Test {
protected:
	void SetUp() override { host_audio_init(&audio); }

	vantrel_config_v5_t record(const std::string &cache) { return demo_record(audio, cache); }

	// A player that has ended by itself, so that what is written now waits
	// in the default queue for free to hand it over.
	bool create_and_end(log_host &host)
	{
		if (VANTREL_API_87GHV3.create_with_log_callback(record((dir / "cache").string()), &host.context,
								 log_host::callback, &host) != VANTREL_CREATE_OK)
			return false;
		VANTREL_API_87GHV3.request_exit(host.context, VANTREL_EXIT_NORMAL);
		const real_deadline deadline(60 * NS_PER_SEC);
		while (VANTREL_API_87GHV3.has_exited(host.context) == 0 && !deadline.passed())
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		return VANTREL_API_87GHV3.has_exited(host.context) == 1;
	}

	// A create that fails in its start, after its engine thread has run,
	// while the host asks an entry for each line: the last lines of its log
	// thread leave records that it hands over on the calling thread.
	int32_t create_failing(log_host &host)
	{
		write_text(dir / "plain", "x");
		vantrel *out = nullptr;
		const bool armed = std::exchange(host.armed, true);
		const int32_t created = VANTREL_API_87GHV3.create_with_log_callback(
			record((dir / "plain/cache").string()), &out, log_host::callback, &host);
		host.armed = armed;
		return created;
	}

	scratch_dir dir;
	host_audio audio{};
};

// Each line calls an entry that writes a record: after the end a valid
// context's metadata ("The player has exited"), handed over by free; in a
// create that fails, the null context the host holds until create returns
// one ("You must create a Vantrel context"), on the log thread too. There
// each line makes the next one at the same log site, which holds it at its
// bound: the log thread's lines of it stop there, and the hand-over may
// find none of them left to hand.
TEST_F(HostLogHandOver, ACallbackThatCallsAnEntryGetsFreeAndAFailedCreateBack)
{
	struct hand_over_case {
		const char *name;
		bool free;
		bool other_thread;
	};
	const hand_over_case cases[] = {
		{"free, the callback asks", true, false},
		{"free, another host thread asks", true, true},
		{"failed create, the callback asks", false, false},
		{"failed create, another host thread asks", false, true},
	};
	write_text(dir / "plain", "x");
	const std::string below_a_file = (dir / "plain/cache").string();
	for (const hand_over_case &c : cases) {
		SCOPED_TRACE(c.name);
		log_host host;
		std::unique_ptr<asking_thread> other;
		if (c.other_thread)
			other = std::make_unique<asking_thread>(host.context);
		host.other = other.get();
		if (c.free) {
			ASSERT_TRUE(create_and_end(host));
			ask_for_metadata(host.context);
			host.armed = true;
			handing_here = true;
			VANTREL_API_87GHV3.free(host.context);
			handing_here = false;
		} else {
			host.armed = true;
			handing_here = true;
			vantrel *out = nullptr;
			EXPECT_EQ(VANTREL_API_87GHV3.create_with_log_callback(record(below_a_file), &out,
									       log_host::callback, &host),
				  VANTREL_CREATE_START_FAILED);
			handing_here = false;
			EXPECT_EQ(out, nullptr);
		}
		if (c.free) {
			EXPECT_GT(host.asked, 0) << "the hand-over handed a line";
		}
		EXPECT_LT(host.asked, log_host::LINE_BOUND) << "the hand-over ended only at the host's bound";
	}
}

// Past the default queue's 1 MiB records are dropped; the hand-over's last
// line counts them, so that the handed ones and the dropped ones add up to
// at least every record written after the end.
TEST_F(HostLogHandOver, TheLastLineHandedSaysHowManyRecordsFoundNoRoom)
{
	constexpr int64_t WRITTEN = 20000;
	log_host host;
	ASSERT_TRUE(create_and_end(host));
	for (int64_t i = 0; i < WRITTEN; ++i)
		ask_for_metadata(host.context);
	handing_here = true;
	VANTREL_API_87GHV3.free(host.context);
	handing_here = false;

	ASSERT_FALSE(host.handed.empty());
	std::smatch count;
	const std::string &last = host.handed.back();
	ASSERT_TRUE(std::regex_search(last, count, std::regex("Dropped (\\d+) log records while no log module ran")))
		<< last;
	EXPECT_GE(static_cast<int64_t>(host.handed.size()) - 1 + std::stoll(count[1]), WRITTEN);
}

// A line handed sets off a call on another host thread, into the context
// that free is ending: free waits for it to leave before deleting the
// context under it. The call stays until free returns or a second passes.
TEST_F(HostLogHandOver, FreeWaitsForACallAHandedLineSetOff)
{
	log_host host;
	ASSERT_TRUE(create_and_end(host));
	ask_for_metadata(host.context);
	std::atomic<bool> free_returned{false};
	bool inside_at_return = false;
	std::thread late;
	host.on_handed = [&] {
		if (late.joinable())
			return;
		std::promise<void> entered;
		late = std::thread([&] {
			const context_entry entry(host.context);
			entered.set_value();
			const real_deadline hold(NS_PER_SEC);
			while (!free_returned.load() && !hold.passed())
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
			inside_at_return = free_returned.load();
		});
		entered.get_future().wait_for(std::chrono::seconds(30));
	};
	handing_here = true;
	VANTREL_API_87GHV3.free(host.context);
	free_returned.store(true);
	handing_here = false;
	ASSERT_TRUE(late.joinable());
	late.join();
	EXPECT_FALSE(inside_at_return);
}

// A callback of free's hand-over calls an entry that nests (a create, which
// hands over lines of its own when it fails), then free, of the context
// being ended and of another: each free stays refused, so the outer free
// still ends the context once, and the thread stays inside the callback.
TEST_F(HostLogHandOver, FreeInsideTheCallbackStaysRefusedAfterANestedCreate)
{
	enum class nesting { failed_create, created, failed_create_on_another_thread };
	const std::pair<const char *, nesting> cases[] = {
		{"a create that fails", nesting::failed_create},
		{"a create that succeeds, then a free of it", nesting::created},
		{"a create that fails on another host thread", nesting::failed_create_on_another_thread},
	};
	for (const auto &[name, how] : cases) {
		SCOPED_TRACE(name);
		log_host host;
		ASSERT_TRUE(create_and_end(host));
		ask_for_metadata(host.context);
		vantrel *created = nullptr;
		bool nested = false;
		host.on_handed = [&, how = how] {
			if (std::exchange(nested, true))
				return;
			switch (how) {
			case nesting::failed_create:
				EXPECT_EQ(create_failing(host), VANTREL_CREATE_START_FAILED);
				break;
			case nesting::created:
				EXPECT_EQ(VANTREL_API_87GHV3.create_with_log_callback(record((dir / "second").string()),
										      &created, log_host::callback,
										      &host),
					  VANTREL_CREATE_OK);
				VANTREL_API_87GHV3.free(created);
				break;
			case nesting::failed_create_on_another_thread:
				std::thread([&] { EXPECT_EQ(create_failing(host), VANTREL_CREATE_START_FAILED); }).join();
				break;
			}
			EXPECT_TRUE(in_host_log_callback()) << "the callback's thread left the callback";
			VANTREL_API_87GHV3.free(host.context);
		};
		handing_here = true;
		VANTREL_API_87GHV3.free(host.context);
		handing_here = false;
		EXPECT_TRUE(nested);
		EXPECT_FALSE(in_host_log_callback());
		if (created != nullptr) {
			EXPECT_EQ(VANTREL_API_87GHV3.has_exited(created), 0) << "the free inside the callback ended it";
			VANTREL_API_87GHV3.free(created);
		}
	}
}

// A callback that takes 2 s a line, on held clocks: free hands lines over
// only until its bound, counts the rest in its last line as left by it, and still waits
// for a call that a line handed past the bound set off on another host
// thread, so that a player that has ended never leaves its context kept.
TEST_F(HostLogHandOver, ASlowCallbackLeavesFreeWithinItsBound)
{
	constexpr duration_ns PER_LINE = 2 * NS_PER_SEC;
	constexpr int64_t WRITTEN = 41;
	log_host host;
	ASSERT_TRUE(create_and_end(host));
	for (int64_t i = 0; i < WRITTEN; ++i)
		ask_for_metadata(host.context);

	const held_clocks held;
	const time_point_ns start = steady_now();
	std::atomic<bool> free_returned{false};
	bool inside_at_return = false;
	std::thread late;
	host.on_handed = [&] {
		advance_clocks(PER_LINE);
		if (late.joinable() || steady_now() - start < END_TIMEOUT)
			return;
		std::promise<void> entered;
		late = std::thread([&] {
			const context_entry entry(host.context);
			entered.set_value();
			const real_deadline hold(500 * NS_PER_MS);
			while (!free_returned.load() && !hold.passed())
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
			inside_at_return = free_returned.load();
		});
		entered.get_future().wait_for(std::chrono::seconds(30));
	};
	handing_here = true;
	VANTREL_API_87GHV3.free(host.context);
	free_returned.store(true);
	handing_here = false;
	const duration_ns took = steady_now() - start;
	if (late.joinable())
		late.join();

	// The bound, and the one line that counts what it left.
	EXPECT_LE(took, END_TIMEOUT + PER_LINE);
	ASSERT_FALSE(host.handed.empty());
	std::smatch count;
	const std::string &last = host.handed.back();
	ASSERT_TRUE(std::regex_search(last, count, std::regex("Left (\\d+) log records unhanded: the time")))
		<< last;
	EXPECT_GE(static_cast<int64_t>(host.handed.size()) - 1 + std::stoll(count[1]), WRITTEN);
	EXPECT_FALSE(inside_at_return) << "free returned with a call still inside: its context was kept";
}

// Every line handed, on any thread; on_line runs for each, outside the lock.
struct counting_host {
	std::mutex mutex;
	std::vector<std::string> lines;
	std::function<void()> on_line;

	static void callback(const char *line, void *user_data)
	{
		auto *host = static_cast<counting_host *>(user_data);
		{
			const std::lock_guard lock(host->mutex);
			host->lines.emplace_back(line);
		}
		if (host->on_line)
			host->on_line();
	}

	size_t lines_with(const std::string &part)
	{
		const std::lock_guard lock(mutex);
		size_t n = 0;
		for (const std::string &line : lines)
			n += line.find(part) != std::string::npos;
		return n;
	}

	bool wait_for(const std::string &part)
	{
		const real_deadline deadline(30 * NS_PER_SEC);
		while (lines_with(part) == 0) {
			if (deadline.passed())
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		return true;
	}
};

// 300 refused synchronous fetches (no place for the page), then a refused
// pairing: the pairing's failure is handed at once, and free hands the
// counts of the fetches, each naming the fetch's place: those of the
// entry's failures and those of the failures each next call replaced.
TEST_F(HostLogHandOver, OneEntrysFailuresHideNoOthersAndFreeHandsTheirCount)
{
	counting_host host;
	vantrel *context = nullptr;
	ASSERT_EQ(VANTREL_API_87GHV3.create_with_log_callback(record((dir / "cache").string()), &context,
							      counting_host::callback, &host),
		  VANTREL_CREATE_OK);
	constexpr uint32_t refused = log_site_bound::MAX_RECORDS + 100;
	for (uint32_t i = 0; i < refused; ++i)
		EXPECT_EQ(VANTREL_API_87GHV3.get_library_api()->fetch_library_sync(context, 5, nullptr), 1);
	EXPECT_EQ(VANTREL_API_87GHV3.get_auth_api()->initiate_pair_with_code(context, nullptr), 1);
	EXPECT_TRUE(host.wait_for("API vantrel_initiate_pair_with_code"));
	// At most: a log thread slower than the entries may drop some for room.
	EXPECT_LE(host.lines_with("API vantrel_fetch_library_sync"), log_site_bound::MAX_RECORDS);

	VANTREL_API_87GHV3.free(context);
	EXPECT_EQ(host.lines_with("100 more records of vantrel_library_sub_table.cpp:"), 2u);
}

// A line free hands sets off a call on another host thread that stays
// inside the context until free returns, and free's time is gone by then
// (the clocks are held and the first line moves them past it): free keeps
// the context, and its callback is told why. The rest of that hand-over is
// counted as left by its deadline.
TEST_F(HostLogHandOver, AFreeThatKeepsTheContextTellsTheHostWhy)
{
	counting_host host;
	vantrel *context = nullptr;
	ASSERT_EQ(VANTREL_API_87GHV3.create_with_log_callback(record((dir / "cache").string()), &context,
							      counting_host::callback, &host),
		  VANTREL_CREATE_OK);
	VANTREL_API_87GHV3.request_exit(context, VANTREL_EXIT_NORMAL);
	const real_deadline ending(60 * NS_PER_SEC);
	while (VANTREL_API_87GHV3.has_exited(context) == 0 && !ending.passed())
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	ASSERT_EQ(VANTREL_API_87GHV3.has_exited(context), 1);
	// Records for free to hand over: each writes "The player has exited".
	for (int i = 0; i < 3; ++i)
		ask_for_metadata(context);

	const held_clocks held;
	std::atomic<bool> free_returned{false};
	std::thread late;
	host.on_line = [&] {
		if (late.joinable())
			return;
		advance_clocks(END_TIMEOUT);
		std::promise<void> entered;
		late = std::thread([&] {
			const context_entry entry(context);
			entered.set_value();
			const real_deadline hold(30 * NS_PER_SEC);
			while (!free_returned.load() && !hold.passed())
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
		});
		entered.get_future().wait_for(std::chrono::seconds(30));
	};
	VANTREL_API_87GHV3.free(context);
	free_returned.store(true);
	ASSERT_TRUE(late.joinable());
	late.join();
	host.on_line = nullptr;

	EXPECT_EQ(host.lines_with("A host call was still inside the player at its end; its context is kept"), 1u);
	EXPECT_EQ(host.lines_with(UNHANDED_TEXT), 1u);
	EXPECT_EQ(host.lines_with(" log records while no log module ran"), 0u) << "nothing was dropped for room";
	// Kept, and still whole: a second free ends it.
	VANTREL_API_87GHV3.free(context);
}

} // namespace
} // namespace qarn::test
