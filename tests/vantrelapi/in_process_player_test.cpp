// A version-5 player made in this process, without a back end, to reach
// what a host cannot see: the setting the metadata sub-table posts, and the
// library's synchronous fetch called on the application thread, whose wait
// could never end there.

#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/interfaces/session_interface.h"
#include "tests/support/emulation.h"
#include "tests/vantrelapi/demo_host.h"
#include "tools/host/host_audio.h"
#include "util/clock.h"
#include "vantrelapi/vantrel_context.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>

namespace qarn::test {
namespace {

class in_process_player : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-in-process-XXXXXX").string();
		ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
		dir = pattern;
		host_audio_init(&audio);
		ASSERT_EQ(VANTREL_API_87GHV3.create(demo_record(audio, dir), &context), VANTREL_CREATE_OK);
	}

	void TearDown() override
	{
		if (context != nullptr)
			VANTREL_API_87GHV3.free(context);
		std::error_code ec;
		std::filesystem::remove_all(dir, ec);
	}

	// Runs fn on the application thread and gives its answer.
	template <class Fn>
	auto on_application_thread(Fn fn)
	{
		using answer_t = decltype(fn());
		auto answer = std::make_shared<std::promise<answer_t>>();
		std::future<answer_t> done = answer->get_future();
		EXPECT_FALSE(context->application->post(
			[fn, answer]() -> ret_t {
				answer->set_value(fn());
				return {};
			},
			QARN_FFL));
		EXPECT_EQ(done.wait_for(std::chrono::seconds(60 * emulation_slowdown())), std::future_status::ready);
		return done.get();
	}

	std::optional<bool> runtime_download_images()
	{
		return on_application_thread([this]() -> std::optional<bool> {
			qarn_config &config = context->application->get_session()->get_config();
			json_ptr level = config.get_level_json(config_level::RUNTIME);
			json_object *value = nullptr;
			if (!json_object_object_get_ex(level.get(), "download_images", &value))
				return std::nullopt;
			return json_object_get_boolean(value) != 0;
		});
	}

	std::string dir;
	host_audio audio{};
	vantrel *context = nullptr;
};

TEST_F(in_process_player, TheImageSettingIsPostedToTheRuntimeLevel)
{
	const vantrel_metadata_api_v2 *metadata = VANTREL_API_87GHV3.get_metadata_api();
	EXPECT_EQ(runtime_download_images(), std::nullopt);
	EXPECT_EQ(metadata->update_metadata_config(context, true), 1);
	// The job runs after this one was posted: the loop keeps their order.
	EXPECT_EQ(runtime_download_images(), true);
	EXPECT_EQ(metadata->update_metadata_config(context, false), 1);
	EXPECT_EQ(runtime_download_images(), false);
}

TEST_F(in_process_player, ASynchronousFetchOnTheApplicationThreadIsRefusedAtOnce)
{
	const vantrel_library_api_v1 *library = VANTREL_API_87GHV3.get_library_api();
	vantrel_library_result *page = reinterpret_cast<vantrel_library_result *>(this);
	const int32_t result = on_application_thread([&] { return library->fetch_library_sync(context, 5, &page); });
	EXPECT_EQ(result, 1);
	EXPECT_EQ(page, nullptr);
	// Nothing was started.
	EXPECT_EQ(library->get_library_status(context), VANTREL_LIBRARY_IDLE);
	const std::lock_guard lock(context->last_error_mutex);
	EXPECT_EQ(ret_code(context->last_error), FAIL_UNSUPPORTED);
}

} // namespace
} // namespace qarn::test
