#include "qarn/qarn_task_manager.h"
#include "tests/qarn/album_image/album_image_fixture.h"
#include "util/json.h"

#include <gtest/gtest.h>

namespace qarn {
namespace {

class AlbumImageModuleTest : public test::album_image_fixture {
protected:
	time_point_ns next_prefetch() { return prefetch->get_next_run(); }

	void change(const char *key)
	{
		ASSERT_FALSE(app->fire_event(qarn_event{CONFIG_CHANGED, qarn_now(), QARN_FFL, qarn_event_config_key{key}}));
		drain();
	}
};

TEST_F(AlbumImageModuleTest, StartsWithItsTaskAndViewAndFollowsItsSettings)
{
	const time_point_ns before = steady_now();
	start();
	hold_prefetch_task();
	// The first pass is planned 5 s after the start.
	EXPECT_GE(next_prefetch(), before + 5 * NS_PER_SEC);
	EXPECT_LE(next_prefetch(), steady_now() + 5 * NS_PER_SEC);
	EXPECT_EQ(json_to_string(images->get_json().get()),
		  json_to_string(json_parse_string(R"({"shutdown_pending": false, "number_of_ongoing_io_processes": 0})").get()));

	// Only the two exact paths bring the pass forward.
	const time_point_ns planned = next_prefetch();
	for (const char *other : {"download_imagesx", "download_image", "diskcache", "diskcache.enabled2"})
		change(other);
	EXPECT_EQ(next_prefetch(), planned);
	// A loaded machine may take seconds to come here: the pass is asked
	// for a millisecond after the change, whatever was planned.
	const time_point_ns asked = steady_now();
	change("diskcache.enabled");
	EXPECT_GE(next_prefetch(), asked + NS_PER_MS);
	EXPECT_LE(next_prefetch(), steady_now() + NS_PER_MS);

	// Shutdown refuses reads and writes from its announcement on.
	ASSERT_FALSE(app->fire_event(qarn_event{SHUTDOWN_INITIALIZED, qarn_now(), QARN_FFL, {}}));
	drain();
	EXPECT_EQ(json_get_bool(images->get_json().get(), "shutdown_pending", false), true);
	test::image_answer refused;
	images->diskcache_read_image(qarn_track_id("t"), [&](const ret_t &r, content_type_t type, std::string bytes) {
		refused = {true, r, type, std::move(bytes)};
	});
	EXPECT_TRUE(refused.done);
	EXPECT_EQ(ret_code(refused.result), FAIL_SHUTTING_DOWN);
}

} // namespace
} // namespace qarn
