// The authentication and troubles managers as a host drives them, over the
// session service and the real authentication module pairing against the
// loopback back end; and the token file they keep for a host without a
// store of its own.

#include "tests/corvo-state/session_service_fixture.h"
#include "util/clock_advance.h"
#include "util/file_ops.h"
#include "vantrelapi/managers/vantrel_auth_manager.h"
#include "vantrelapi/managers/vantrel_troubles_manager.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

using namespace qarn;
using namespace corvo_state::test;

namespace {

class auth_manager_test : public session_service_fixture {
protected:
	void TearDown() override
	{
		manager.reset();
		session_service_fixture::TearDown();
	}
	void make_manager(bool interactive, refresh_token_getter get = {}, refresh_token_saver save = {})
	{
		manager = std::make_unique<vantrel_auth_manager>(app.get(), interactive, dir, service, nullptr, std::move(get),
								 std::move(save));
		drain();
	}
	// Runs fn on a host thread while this thread runs the application.
	template <class Fn>
	auto on_host(Fn fn)
	{
		auto done = std::async(std::launch::async, fn);
		EXPECT_TRUE(run_until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
		return done.get();
	}
	// Polls the outcome as the blocking pair entry does, until there is one.
	pair_state poll_outcome()
	{
		pair_state out;
		for (int i = 0; i < 50 && out.code == -1; ++i) {
			EXPECT_EQ(on_host([&] { return manager->fill_pair_result(out); }), nullptr);
			drain();
		}
		return out;
	}
	// The zone's new record after the pairing: the device id it reports.
	void zone_reports_device(const std::string &id)
	{
		records.device.id_qarn = id;
		ASSERT_EQ(service->on_event(qarn_event{L_UPDATE_DEVICE, qarn_now(), QARN_FFL, {}}), nullptr);
	}
	std::string token_file() const { return dir + "/" + vantrel_auth_manager::TOKEN_FILE; }

	std::unique_ptr<vantrel_auth_manager> manager;
};

} // namespace

TEST_F(auth_manager_test, APairingIsDoneOnceTheDeviceIdChangesAndItsTokenIsKept)
{
	make_manager(true);
	EXPECT_FALSE(std::filesystem::exists(token_file()));
	EXPECT_EQ(on_host([&] { return manager->get_auth_status(); }), VANTREL_AUTH_STATUS_NOT_PAIRED);
	ASSERT_EQ(on_host([&] { return manager->pair("ABC-DEF"); }), nullptr);
	ASSERT_TRUE(run_until([&] { return !signin_results.empty(); }));
	drain();

	pair_state waiting;
	ASSERT_EQ(on_host([&] { return manager->fill_pair_result(waiting); }), nullptr);
	EXPECT_EQ(waiting.code, -1);
	EXPECT_EQ(waiting.message, "waiting for device id");
	zone_reports_device("dev-2");
	const pair_state done = poll_outcome();
	EXPECT_EQ(done.code, 0);
	EXPECT_EQ(done.device_id, "dev-2");

	// The token file holds the token alone, for its owner only.
	std::string kept;
	ASSERT_EQ(read_file_to_string(token_file(), kept), nullptr);
	EXPECT_FALSE(kept.empty());
	struct stat info {};
	ASSERT_EQ(::stat(token_file().c_str(), &info), 0);
	EXPECT_EQ(info.st_mode & 0777, 0600u);
	EXPECT_EQ(on_host([&] { return manager->get_auth_status(); }), VANTREL_AUTH_STATUS_PAIRED);
	EXPECT_EQ(ret_code(on_host([&] { return manager->pair("ABC-DEF"); })), T_FAIL_ALREADY_PAIRED);

	// Unpairing forgets the token, and the file goes with it.
	const size_t before = signin_results.size();
	ASSERT_EQ(on_host([&] { return manager->unpair(); }), nullptr);
	ASSERT_TRUE(run_until([&] { return signin_results.size() > before && !std::filesystem::exists(token_file()); }));
}

// Paired again with the zone it had (its unpairing keeps the device record),
// the device's id does not change: at the time limit the pairing the
// service reports complete is a success with that id, not a time-out.
TEST_F(auth_manager_test, PairingAgainWithTheSameZoneEndsInSuccess)
{
	make_manager(true);
	ASSERT_EQ(on_host([&] { return manager->pair("ABC-DEF"); }), nullptr);
	ASSERT_TRUE(run_until([&] { return !signin_results.empty(); }));
	drain();
	pair_state waiting;
	ASSERT_EQ(on_host([&] { return manager->fill_pair_result(waiting); }), nullptr);
	EXPECT_EQ(waiting.message, "waiting for device id");

	advance_clocks(vantrel_auth_manager::PAIRING_LIMIT + NS_PER_SEC);
	const pair_state done = poll_outcome();
	EXPECT_EQ(done.code, 0) << done.message;
	EXPECT_EQ(done.message, "pairing complete");
	EXPECT_EQ(done.device_id, "dev-1");
}

TEST_F(auth_manager_test, TheHostsStoreIsUsedInsteadOfTheFile)
{
	std::vector<std::string> saved;
	make_manager(
		true, [](char *buffer, int size) { std::snprintf(buffer, static_cast<size_t>(size) + 1, "%s", "held"); },
		[&](const char *token) { saved.emplace_back(token); });
	const auto held = call(&corvo_state::SessionServiceBase::GetSoftPairRefreshToken);
	EXPECT_EQ(held.channel->last<corvo_state::SoftPairRefreshTokenResponse>().token(), "held");
	ASSERT_EQ(saved, std::vector<std::string>{"held"});
	EXPECT_FALSE(std::filesystem::exists(token_file()));
	EXPECT_EQ(service->set_soft_pair_refresh_token(""), nullptr);
	EXPECT_EQ(saved.back(), "") << "a forgotten token leaves the host's store";
}

TEST_F(auth_manager_test, WithoutInteractivePairingNothingIsPairedOrStored)
{
	make_manager(false);
	EXPECT_EQ(ret_code(on_host([&] { return manager->pair("ABC-DEF"); })), FAIL_AUTH);
	EXPECT_EQ(ret_code(on_host([&] { return manager->unpair(); })), T_FAIL_ALREADY_PAIRED);
	pair_state none;
	EXPECT_EQ(on_host([&] { return manager->fill_pair_result(none); }), nullptr);
	EXPECT_EQ(none.code, -1);
	EXPECT_FALSE(std::filesystem::exists(token_file()));
}

TEST_F(auth_manager_test, TroublesArriveAsPerformedLines)
{
	vantrel_troubles_manager troubles(app.get(), service, nullptr);
	const auto [lines, result] = on_host([&] { return troubles.get_troubles(); });
	ASSERT_EQ(result, nullptr) << ret_to_string(result);
	ASSERT_FALSE(lines.empty());
	for (const qarn_trouble_t &line : lines)
		EXPECT_TRUE(line.performed) << line.name;
}

TEST(RefreshTokenFile, WrittenWholeForItsOwnerAndRemovedWhenCleared)
{
	const std::string dir = std::filesystem::temp_directory_path() / ("token_file_" + std::to_string(::getpid()));
	std::filesystem::create_directories(dir);
	const std::string path = dir + "/token";
	std::ofstream(path) << "old and longer";
	::chmod(path.c_str(), 0644);
	ASSERT_EQ(store_refresh_token_file(path, "new"), nullptr);
	std::string text;
	ASSERT_EQ(read_file_to_string(path, text), nullptr);
	EXPECT_EQ(text, "new");
	struct stat info {};
	ASSERT_EQ(::stat(path.c_str(), &info), 0);
	EXPECT_EQ(info.st_mode & 0777, 0600u);
	EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
	EXPECT_EQ(store_refresh_token_file(path, ""), nullptr);
	EXPECT_FALSE(std::filesystem::exists(path));
	EXPECT_EQ(store_refresh_token_file(path, ""), nullptr) << "nothing to clear is no failure";
	std::filesystem::remove_all(dir);
}
