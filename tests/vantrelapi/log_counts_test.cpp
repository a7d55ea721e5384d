// What a host's log callback is told of the records the log's bounds hold
// back, and of a context that free keeps: one entry called in a loop hides
// no other entry's failure, its count is handed before free returns, and
// the reason free keeps a context reaches the host even when free's time
// is gone. Players made in this process without a back end.

#include "tests/support/held_clocks.h"
#include "tests/support/socket_peers.h"
#include "tools/host/host_audio.h"
#include "util/clock.h"
#include "vantrelapi/sdk_console_log_handler.h"
#include "vantrelapi/vantrel.h"
#include "vantrelapi/vantrel_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qarn::test {
namespace {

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

class HostLogCounts : public ::testing::Test {
protected:
	void SetUp() override { host_audio_init(&audio); }

	vantrel_config_v5_t record()
	{
		cache = (dir / "cache").string();
		vantrel_config_v5_t r{};
		r.sdk_version = {5, 0};
		r.audio_api_callbacks = &audio.callbacks;
		r.diskcache_dir = cache.c_str();
		r.diskcache_max_mb = 100;
		r.output_sample_channels = 2;
		r.output_sample_rate = 44100;
		r.vendor_hardware_id = "hw-0001";
		r.vendor_product_name = "Shop box";
		r.vendor_secret = "vendor-secret-0001";
		r.app_version = "12.3";
		r.disable_exception_handler = 1;
		return r;
	}

	scratch_dir dir;
	std::string cache;
	host_audio audio{};
};

// 300 refused synchronous fetches (no place for the page), then a refused
// pairing: the pairing's failure is handed at once, and free hands the
// counts of the fetches, each naming the fetch's place: those of the
// entry's failures and those of the failures each next call replaced.
TEST_F(HostLogCounts, OneEntrysFailuresHideNoOthersAndFreeHandsTheirCount)
{
	counting_host host;
	vantrel *context = nullptr;
	ASSERT_EQ(VANTREL_API_87GHV3.create_with_log_callback(record(), &context, counting_host::callback, &host),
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
TEST_F(HostLogCounts, AFreeThatKeepsTheContextTellsTheHostWhy)
{
	counting_host host;
	vantrel *context = nullptr;
	ASSERT_EQ(VANTREL_API_87GHV3.create_with_log_callback(record(), &context, counting_host::callback, &host),
		  VANTREL_CREATE_OK);
	VANTREL_API_87GHV3.request_exit(context, VANTREL_EXIT_NORMAL);
	const real_deadline ending(60 * NS_PER_SEC);
	while (VANTREL_API_87GHV3.has_exited(context) == 0 && !ending.passed())
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	ASSERT_EQ(VANTREL_API_87GHV3.has_exited(context), 1);
	// Records for free to hand over: each writes "The player has exited".
	const vantrel_metadata_api_v2 *metadata = VANTREL_API_87GHV3.get_metadata_api();
	for (int i = 0; i < 3; ++i)
		if (vantrel_track_metadata_v2 *track = metadata->get_metadata_for_current_track(context))
			metadata->free_track_metadata(track);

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
