/*
 * The tests push disk samples and configuration values through the cache's size policy and compare
 * exact byte counts. A sample and a config first become size settings (ceiling, space to leave,
 * buffer), and those settings with a sample then become the working limits. The last test covers
 * where the cache directory and its profile suffix may be configured and which spellings are
 * refused. A ret_t tests false on success, so EXPECT_FALSE around a check means that it passed.
 */
#include "qarn/config.h"
#include "qarn/diskcache/cache_directory.h"
#include "qarn/diskcache/size_policy.h"
#include "tests/support/log_search.h"

#include <gtest/gtest.h>

#include <limits>

namespace qarn {
namespace {

constexpr int64_t policy_mib = DISKCACHE_MB;
constexpr int64_t GiB = 1024 * policy_mib;

// Available space and the synced size are separate inputs because the policy adds them up: what
// the cache already holds is room it may go on using.
disk_sample sample_of(int64_t available, int64_t synced = 0)
{
	disk_sample sample;
	sample.info.available_bytes = static_cast<uint64_t>(available);
	sample.synced_estimated_size = synced;
	return sample;
}

TEST(SizePolicyTest, CeilingComesFromHardSettingThenSettingThenTheDisk)
{
	struct row {
		const char *what;
		void (*configure)(qarn_config &);
		disk_sample sample;
		int64_t max;
		int64_t buffer;
	};
	// The buffer is held to a quarter of the ceiling: a 100 MB ceiling cuts the usual 128 MB to
	// 25, and 5120 MB cuts a configured 2000 to 1280. With setting 0 the ceiling is available plus
	// synced space, 2048 + 1024 = 3072 MB, and the 300 MB to leave free is not taken off at this
	// stage. The platform row gives 1000 + 24 = 1024 MB in the same way.
	const row rows[] = {
		{"defaults", [](qarn_config &) {}, sample_of(10 * GiB), 5120 * policy_mib, 128 * policy_mib},
		{"hard 100 MB, below the 256 MB floor",
		 [](qarn_config &c) { c.set_int(config_level::RUNTIME, 100, "diskcache_max_mb_hard", nullptr); },
		 sample_of(10 * GiB), 100 * policy_mib, 25 * policy_mib},
		{"setting 0: all the space",
		 [](qarn_config &c) { c.set_int(config_level::RUNTIME, 0, "diskcache_max_mb", nullptr); },
		 sample_of(2 * GiB, GiB), 3072 * policy_mib, 128 * policy_mib},
		{"setting ignored by the platform",
		 [](qarn_config &c) { c.set_bool(config_level::RUNTIME, false, "capabilities", "diskcache_max_mb", nullptr); },
		 sample_of(1000 * policy_mib, 24 * policy_mib), 1024 * policy_mib, 128 * policy_mib},
		{"no disk figures: 8 GiB",
		 [](qarn_config &c) { c.set_bool(config_level::RUNTIME, false, "capabilities", "diskcache_max_mb", nullptr); },
		 sample_of(0), 8192 * policy_mib, 128 * policy_mib},
		{"too little disk: 8 GiB",
		 [](qarn_config &c) { c.set_int(config_level::RUNTIME, -1, "diskcache_max_mb", nullptr); },
		 sample_of(100 * policy_mib), 8192 * policy_mib, 128 * policy_mib},
		{"buffer above a quarter",
		 [](qarn_config &c) { c.set_int(config_level::RUNTIME, 2000, "diskcache_buffer_mb", nullptr); },
		 sample_of(10 * GiB), 5120 * policy_mib, 1280 * policy_mib},
	};
	for (const row &r : rows) {
		// A fresh config for each row keeps one row's RUNTIME values from leaking into the next.
		qarn_config config;
		r.configure(config);
		const size_settings settings = size_settings_from_config(config, r.sample);
		EXPECT_EQ(settings.max_bytes, r.max) << r.what;
		EXPECT_EQ(settings.remain_bytes, 300 * policy_mib) << r.what;
		EXPECT_EQ(settings.buffer_bytes, r.buffer) << r.what;
	}

	// The same 100 MB that the hard setting accepts is refused as an ordinary setting, since that
	// one has a floor. Just the message matters here, so the returned settings are dropped; the
	// capture has to exist before the call that logs.
	test::captured_log logs;
	qarn_config config;
	config.set_int(config_level::RUNTIME, 100, "diskcache_max_mb", nullptr);
	size_settings_from_config(config, sample_of(10 * GiB));
	EXPECT_EQ(test::count_containing(logs, "Unable to get dcache_size (or value invalid: 100 mb), defaulting to 8GB"),
		  1u);
}

// A local level takes any number: sizes beyond any disk are held to 2 EiB
// and negative ones read as none, so the limits derived from them neither
// overflow nor grow the cache past its ceiling.
TEST(SizePolicyTest, SizeSettingsBeyondAnyDiskOrBelowZeroAreHeld)
{
	// 2^41 MiB is 2^61 bytes, which leaves headroom in an int64_t for sums of limits. The second
	// row's 2^44 MiB would be 2^64 bytes, so the cap has to be applied before megabytes are
	// multiplied into bytes.
	constexpr int64_t most = (int64_t{1} << 41) * policy_mib;
	struct row {
		int64_t hard_mb;
		int32_t remain_mb;
		int64_t buffer_mb;
		size_settings expected;
	};
	const row rows[] = {
		{std::numeric_limits<int64_t>::max(), 300, 128, {most, 300 * policy_mib, 128 * policy_mib}},
		{int64_t{1} << 44, 300, 128, {most, 300 * policy_mib, 128 * policy_mib}},
		{1024, -5, 128, {1024 * policy_mib, 0, 128 * policy_mib}},
		{1024, 300, -5, {1024 * policy_mib, 300 * policy_mib, 0}},
		{1024, 300, std::numeric_limits<int64_t>::min(), {1024 * policy_mib, 300 * policy_mib, 0}},
	};
	for (const row &r : rows) {
		qarn_config config;
		// The hard limit and the buffer are set as 64-bit values and the remain setting as a
		// 32-bit one, which is why only the first two rows' ceiling and the last row's buffer
		// reach the int64_t extremes.
		config.set_int64(config_level::RUNTIME, r.hard_mb, "diskcache_max_mb_hard", nullptr);
		config.set_int(config_level::RUNTIME, r.remain_mb, "diskcache_remain_mb", nullptr);
		config.set_int64(config_level::RUNTIME, r.buffer_mb, "diskcache_buffer_mb", nullptr);
		const size_settings settings = size_settings_from_config(config, sample_of(10 * GiB));
		EXPECT_EQ(settings.max_bytes, r.expected.max_bytes) << r.hard_mb;
		EXPECT_EQ(settings.remain_bytes, r.expected.remain_bytes) << r.remain_mb;
		EXPECT_EQ(settings.buffer_bytes, r.expected.buffer_bytes) << r.buffer_mb;
		const size_limits limits = derive_size_limits(settings, sample_of(10 * GiB));
		// The clean target is the ceiling minus the buffer, so a negative buffer that got through
		// would lift the target above the ceiling and cleaning would stop too early.
		EXPECT_LE(limits.clean_job_target_bytes, limits.effective_max_bytes) << r.buffer_mb;
		EXPECT_GE(low_disk_threshold(settings), 0) << r.hard_mb;
	}
}

TEST(SizePolicyTest, LimitsFollowTheSampleAndTheBuffer)
{
	// With a 5120 MB ceiling and a 128 MB buffer, the clean job aims one buffer below the ceiling
	// (4992), the overtransaction limit sits half a buffer below it (5056) and the trickle limit
	// one and a half (4928). The disk does not bind here: 10240 + 1024 - 300 MB is far above the
	// ceiling.
	const size_settings settings{5120 * policy_mib, 300 * policy_mib, 128 * policy_mib};
	size_limits limits = derive_size_limits(settings, sample_of(10 * GiB, GiB));
	EXPECT_EQ(limits.effective_max_bytes, 5120 * policy_mib);
	EXPECT_EQ(limits.clean_job_target_bytes, 4992 * policy_mib);
	EXPECT_EQ(limits.overtransaction_limit, 5056 * policy_mib);
	EXPECT_EQ(limits.trickle_limit, 4928 * policy_mib);

	// A small disk caps the cache below its setting.
	limits = derive_size_limits(settings, sample_of(1000 * policy_mib, 500 * policy_mib));
	// Allowed space is available plus synced minus the space to leave: 1000 + 500 - 300 = 1200 MB.
	// That is below the 5120 MB setting, so it becomes the effective ceiling, and the clean target
	// follows it down to 1200 - 128 = 1072.
	EXPECT_EQ(limits.allowed_disk_space, 1200 * policy_mib);
	EXPECT_EQ(limits.effective_max_bytes, 1200 * policy_mib);
	EXPECT_EQ(limits.clean_job_target_bytes, 1072 * policy_mib);

	// The low-disk threshold depends on the settings alone, with no sample passed in.
	EXPECT_EQ(low_disk_threshold(settings), GiB);
	EXPECT_EQ(low_disk_threshold({1000 * policy_mib, 300 * policy_mib, 0}), 350 * policy_mib);
}

TEST(CacheDirectoryTest, TakenOnlyFromTheDevicesOwnLevelsAndChecked)
{
	qarn_config config;
	EXPECT_EQ(configured_cache_directory(config), "cache");
	// Values at the DEVICE and ACCOUNT levels must not move the cache, so the built-in name stays
	// in force although both are set.
	config.set_string(config_level::DEVICE, "/elsewhere", "diskcache_dir", nullptr);
	config.set_string(config_level::ACCOUNT, "hacked", "profile", nullptr);
	EXPECT_EQ(configured_cache_directory(config), "cache") << "levels the back end fills are ignored";
	config.set_string(config_level::FILE, "/data/cache", "diskcache_dir", nullptr);
	config.set_string(config_level::ARGUMENT, "test", "profile", nullptr);
	EXPECT_EQ(configured_cache_directory(config), "/data/cache_test");

	test::captured_log logs;
	// RUNTIME outranks the good FILE and ARGUMENT values set above. Both bad values are logged,
	// one error each, and the result is the plain default: a refused value does not fall back to
	// the next level's "/data/cache" or "test".
	config.set_string(config_level::RUNTIME, "/data/../etc", "diskcache_dir", nullptr);
	config.set_string(config_level::RUNTIME, "a/b", "profile", nullptr);
	EXPECT_EQ(configured_cache_directory(config), "cache");
	EXPECT_EQ(logs.texts(LOG_DISKCACHE, log_severity::ERROR).size(), 2u);

	// Only a whole path component equal to ".." is refused. Dots inside a name, as in "a..b" or
	// "...", and absolute paths are fine.
	for (const char *directory : {"cache", "/var/cache/player", "./c", "a..b", "/x/.../y"})
		EXPECT_FALSE(check_cache_directory(directory)) << directory;
	for (const char *directory : {"", "..", "../c", "/a/../b", "c/.."})
		EXPECT_EQ(ret_code(check_cache_directory(directory)), FAIL_PARAM) << directory;
	// The profile becomes part of the directory name, so slashes and spaces are refused, and ".."
	// too although a single dot is allowed. An empty profile is valid and adds no suffix.
	for (const char *profile : {"", "test", "a-b_c.1"})
		EXPECT_FALSE(check_profile(profile)) << profile;
	for (const char *profile : {"a/b", "..", "x y", "../up"})
		EXPECT_EQ(ret_code(check_profile(profile)), FAIL_PARAM) << profile;
}

} // namespace
} // namespace qarn
