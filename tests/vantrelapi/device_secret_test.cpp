// A device paired by code keys its disk cache with a secret of its own,
// through vantrel-host against the loopback back end: the secret is made at
// the first start and tracks and album images are cached under it; it stays
// the same across a restart and across unpairing and pairing again; a
// damaged file gives a new secret, whose start cleans the files of the old
// one and fetches their tracks again. The secret is in no log line, no view,
// no page and not in the session file.

#include "qarn/engine/cache_cipher.h"
#include "tests/support/web_port.h"
#include "tests/vantrelapi/host_backend.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qarn::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The player's own name for the file (DEVICE_SECRET_FILE_NAME), which a
// host's cache directory holds.
constexpr const char *SECRET_FILE = "qarn_device_secret";
// The zone's code and the technician's password of the scenario.
constexpr const char *PAIRING_CODE = "246810";
constexpr const char *ACCESS_CODE = "4711";

// The secret as its file holds it and as the 32 bytes it stands for.
std::vector<std::string> forms_of(const std::string &secret)
{
	std::string bytes;
	for (size_t i = 0; i + 1 < secret.size(); i += 2)
		bytes += static_cast<char>(std::stoi(secret.substr(i, 2), nullptr, 16));
	return {secret, bytes};
}

// The audio files in the cache by the key id their name holds, each as its
// name without the key id (provider, track, part, item, bitrate).
std::map<std::string, std::set<std::string>> cached_audio(const fs::path &cache)
{
	std::map<std::string, std::set<std::string>> out;
	for (const auto &file : fs::recursive_directory_iterator(cache)) {
		const std::string name = file.path().filename().string();
		if (!file.is_regular_file() || file.path().parent_path() == cache || !name.ends_with(".sp") ||
		    name.find("-IMAGE-") != std::string::npos)
			continue;
		const size_t first = name.find('-');
		const size_t second = name.find('-', first + 1);
		if (first == std::string::npos || second == std::string::npos)
			continue;
		out[name.substr(first + 1, second - first - 1)].insert(name.substr(0, first) + name.substr(second));
	}
	return out;
}

class DeviceSecret : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		std::ifstream in(std::string(VANTREL_TEST_SOURCE_DIR) + "/../tools/backend/scenario.json");
		peer_ = new backend(json::parse(in));
	}
	static void TearDownTestSuite()
	{
		delete peer_;
		peer_ = nullptr;
	}

	void SetUp() override
	{
		peer_->reset();
	}

	fs::path cache() const { return dir_.file("cache"); }
	std::string secret_path() const { return dir_.file("cache") + "/" + SECRET_FILE; }

	// A version-5 device without factory credentials, playing in real time,
	// its web server on the port the kernel chooses; its output in log too.
	host_run run(const std::vector<std::string> &commands, const std::string &log = {}) const
	{
		json record = good_record(dir_);
		record.erase("vendor_hardware_id");
		record.erase("vendor_secret");
		const json web{{"webserver", true}, {"webserver_port", 0}};
		return run_host(dir_, 5, record, commands, {"--wav", dir_.file("out.wav"), "--realtime", "250"},
				"VANTREL_DEVELOPMENT_BACKEND=" + host_quote(write_development_file(*peer_, dir_, web)), log);
	}

	// Every view and page of the web interface as the technician sees it,
	// once it answers (within the bound), while the player that writes log
	// runs.
	std::vector<std::pair<std::string, std::string>> read_web_interface(const std::string &log) const
	{
		const int port = wait_for_launched_web_port(log, 60 * NS_PER_SEC);
		const std::string base = "http://127.0.0.1:" + std::to_string(port);
		const auto get = [&](const std::string &path, int *status) {
			const std::string user = std::string("technician:") + ACCESS_CODE;
			return command_output("curl -s --max-time 10 --digest -u " + user + " -w '\\n%{http_code}' " +
						      host_quote(base + path),
					      status);
		};
		const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
		int status = -1;
		while (get("/status.json", &status).ends_with("\n200") == false &&
		       std::chrono::steady_clock::now() < give_up)
			std::this_thread::sleep_for(std::chrono::milliseconds(250));
		std::vector<std::pair<std::string, std::string>> out;
		for (const char *path :
		     {"/status.json", "/config.json", "/app.json", "/log_buffer.json", "/ls.json", "/session.json",
		      "/auth.json", "/playback.json", "/diskcache.json", "/track_db.json", "/", "/config.html",
		      "/diskcache.html", "/log.html", "/track_db.html", "/timeline.html", "/trouble.html"})
			out.emplace_back(path, get(path, &status));
		return out;
	}

	std::string read_secret() const
	{
		std::string text = read_text(secret_path());
		return text.ends_with("\n") ? text.substr(0, text.size() - 1) : text;
	}

	static std::string key_id_of(const std::string &secret)
	{
		std::string key_id;
		EXPECT_FALSE(cache_key_id_for(secret, "", key_id));
		return key_id;
	}

	// Neither form of the secret in any of the texts.
	static void expect_nowhere(const std::string &secret, const std::string &what, const std::string &text)
	{
		for (const std::string &form : forms_of(secret))
			EXPECT_EQ(text.find(form), std::string::npos) << what;
	}

	static backend *peer_;
	host_dir dir_;
};

backend *DeviceSecret::peer_ = nullptr;

TEST_F(DeviceSecret, KeysTheCacheOfADevicePairedByCodeForItsWholeLife)
{
	// The first start: paired by code, the device caches what it plays and
	// the playing track's album image.
	std::vector<std::string> first{"create", std::string("pair ") + PAIRING_CODE, "await playing 1 60000",
				       "metadata_config 1"};
	for (int i = 0; i < 6; ++i)
		for (const std::string &c : {std::string("sleep 1500"), "album_image " + dir_.file("cover.jpg")})
			first.push_back(c);
	for (const char *c : {"exit normal", "wait_exited 30000", "free"})
		first.emplace_back(c);
	const host_run made = run(first);
	ASSERT_EQ(made.exit_code, 0) << made.output;
	ASSERT_NE(replies(made.output).find("pair: 1|pairing complete|"), std::string::npos) << made.output;
	EXPECT_EQ(made.output.find("No cache key"), std::string::npos) << made.output;
	struct stat st {};
	ASSERT_EQ(::lstat(secret_path().c_str(), &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	const std::string secret = read_secret();
	ASSERT_EQ(secret.size(), 64u);
	const std::string key_id = key_id_of(secret);
	const auto cached = cached_audio(cache());
	ASSERT_EQ(cached.size(), 1u) << made.output;
	ASSERT_EQ(cached.begin()->first, key_id);
	const std::set<std::string> tracks = cached.begin()->second;
	EXPECT_FALSE(tracks.empty());
	// The album image came from the device's cache.
	const std::string cover = read_text(dir_.file("cover.jpg"));
	EXPECT_EQ(cover.substr(0, 3), "\xff\xd8\xff") << replies(made.output);
	EXPECT_NE(replies(made.output).find("album_image: " + std::to_string(cover.size()) + " "), std::string::npos);
	expect_nowhere(secret, "the first start's log", made.output);

	// A restart: the same secret and key, the cached files kept. The web
	// interface is read while the restarted player plays. The world stays
	// as it is from here on: a reset would forget the device's pairing.
	const std::string restart_log = dir_.file("restart.out");
	auto restarting = std::async(std::launch::async, [&] {
		return run({"create", "await playing 1 60000", "sleep 6000", "exit normal", "wait_exited 30000", "free"},
			   restart_log);
	});
	const auto web = read_web_interface(restart_log);
	const host_run restarted = restarting.get();
	ASSERT_EQ(restarted.exit_code, 0) << restarted.output;
	EXPECT_EQ(read_secret(), secret);
	struct stat kept {};
	ASSERT_EQ(::lstat(secret_path().c_str(), &kept), 0);
	EXPECT_EQ(kept.st_ino, st.st_ino);
	const auto still = cached_audio(cache());
	ASSERT_EQ(still.size(), 1u);
	EXPECT_EQ(still.begin()->first, key_id);
	for (const std::string &track : tracks)
		EXPECT_TRUE(still.begin()->second.contains(track)) << track;
	EXPECT_EQ(restarted.output.find("The device secret file"), std::string::npos) << restarted.output;
	expect_nowhere(secret, "the restart's log", restarted.output);
	ASSERT_EQ(web.size(), 17u);
	EXPECT_TRUE(web[0].second.ends_with("\n200")) << web[0].second;
	EXPECT_TRUE(web[1].second.ends_with("\n200")) << web[1].second;
	for (const auto &[path, body] : web)
		expect_nowhere(secret, path, body);
	bool session_seen = false;
	for (const auto &file : fs::directory_iterator(cache()))
		if (file.path().filename().string().ends_with(".ss")) {
			session_seen = true;
			expect_nowhere(secret, file.path().string(), read_text(file.path()));
		}
	EXPECT_TRUE(session_seen);

	// A damaged file: a new secret and key; the old key's files are cleaned
	// and their tracks fetched again under the new one.
	std::ofstream(secret_path(), std::ios::trunc) << "damaged\n";
	const host_run renewed = run({"create", "await playing 1 60000", "sleep 25000", "exit normal",
				      "wait_exited 30000", "free"});
	ASSERT_EQ(renewed.exit_code, 0) << renewed.output;
	EXPECT_NE(renewed.output.find("The device secret file"), std::string::npos) << renewed.output;
	EXPECT_NE(renewed.output.find("damaged (8 bytes)"), std::string::npos) << renewed.output;
	const std::string renewed_secret = read_secret();
	ASSERT_EQ(renewed_secret.size(), 64u);
	EXPECT_NE(renewed_secret, secret);
	const std::string renewed_key = key_id_of(renewed_secret);
	const auto after = cached_audio(cache());
	EXPECT_FALSE(after.contains(key_id)) << "the old key's files are left";
	ASSERT_TRUE(after.contains(renewed_key)) << renewed.output;
	size_t fetched_again = 0;
	for (const std::string &track : after.at(renewed_key))
		fetched_again += tracks.contains(track) ? 1 : 0;
	EXPECT_GT(fetched_again, 0u);
	expect_nowhere(renewed_secret, "the renewed start's log", renewed.output);

	// Unpairing and pairing by code again leave the secret, its key and
	// the cache as they are: they belong to the device.
	const size_t seen = peer_->requests("auth").size();
	const auto before = cached_audio(cache());
	const host_run repaired = run({"create", "await playing 1 60000", "unpair", "sleep 3000", "paired",
				       std::string("pair ") + PAIRING_CODE, "await playing 1 60000", "sleep 3000", "exit normal",
				       "wait_exited 30000", "free"});
	ASSERT_EQ(repaired.exit_code, 0) << repaired.output;
	EXPECT_NE(replies(repaired.output).find("unpair: done\npaired: 0\n"), std::string::npos) << repaired.output;
	// The back end pairs it again; the loopback back end gives the zone's
	// device the id it had, so the host's pairing outcome cannot tell the
	// new pairing from the old one and is not checked here.
	const std::vector<backend_request> auth = peer_->requests("auth");
	const auto paired_again = [](const backend_request &r) {
		return r.method == "POST" && r.path == "/devices/pair" && r.status == 200;
	};
	EXPECT_TRUE(std::any_of(auth.begin() + static_cast<std::ptrdiff_t>(seen), auth.end(), paired_again))
		<< repaired.output;
	EXPECT_EQ(read_secret(), renewed_secret);
	const auto repaired_cache = cached_audio(cache());
	ASSERT_TRUE(repaired_cache.contains(renewed_key));
	for (const std::string &track : before.at(renewed_key))
		EXPECT_TRUE(repaired_cache.at(renewed_key).contains(track)) << track;
	expect_nowhere(renewed_secret, "the pairing's log", repaired.output);
}

} // namespace
} // namespace qarn::test
