/*
 * Compares the built-in time zone data with the system's own tzdata. Table entries are ranges of
 * one compressed stream; the tests check their names, order and adjacency, expand each range, and
 * load the zones through cctz. The fixture points TZDIR at an empty directory so that a load can
 * succeed only from the built-in data. cctz keeps the outcome of a load for the life of the
 * process, and TZDIR and TZ belong to the whole process too, so these tests depend on environment
 * changes being undone.
 */
#include "util/internal_zone_source.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace qarn;
using namespace std::string_literals;

namespace {

// The build made the built-in data from this machine's tzdata; the test reads
// the same release's compiled files to check it.
const std::filesystem::path system_zoneinfo = "/usr/share/zoneinfo";

// Collects the zone names from the compact text form of tzdata. A Z line starts a zone and has its
// name second; an L line gives the target and then the alias, so the alias is the third field.
// Other lines, such as rules and continuations, are passed over. If the file cannot be opened the
// set is empty and the comparison with the table fails.
std::set<std::string> system_zone_names()
{
	std::set<std::string> names;
	std::ifstream zi(system_zoneinfo / "tzdata.zi");
	for (std::string line; std::getline(zi, line);) {
		std::istringstream fields(line);
		std::string kind, first, second;
		fields >> kind >> first >> second;
		if (kind == "Z")
			names.insert(first);
		else if (kind == "L")
			names.insert(second);
	}
	return names;
}

std::vector<const internal_zone_entry *> table()
{
	std::vector<const internal_zone_entry *> entries;
	// The table has no stored length; an entry with a null name ends it.
	for (const internal_zone_entry *e = internal_zone_table; e->name != nullptr; ++e)
		entries.push_back(e);
	return entries;
}

// Returns a copy, as a later setenv may invalidate the pointer from getenv, and keeps an unset
// variable apart from an empty one.
std::optional<std::string> getenv_text(const char *name)
{
	const char *value = getenv(name);
	return value ? std::optional<std::string>(value) : std::nullopt;
}

void restore_env(const char *name, const std::optional<std::string> &value)
{
	if (value)
		setenv(name, value->c_str(), 1);
	else
		unsetenv(name);
}

// cctz's own file reader looks for zones under TZDIR; pointing it at an empty
// directory makes any load that does not come from the built-in source fail.
class BuiltInZones : public testing::Test {
protected:
	void SetUp() override
	{
		// mkdtemp writes the final name over the X characters, so this must be a writable array.
		char pattern[] = "/tmp/empty-tzdir-XXXXXX";
		ASSERT_NE(mkdtemp(pattern), nullptr);
		empty_dir_ = pattern;
		// Must be read before the variable is overwritten on the next line.
		saved_tzdir_ = getenv_text("TZDIR");
		setenv("TZDIR", empty_dir_.c_str(), 1);
	}

	void TearDown() override
	{
		restore_env("TZDIR", saved_tzdir_);
		// This removes just an empty directory, which is enough since nothing is put into it.
		std::filesystem::remove(empty_dir_);
	}

	static bool load(const std::string &name, cctz::time_zone &zone)
	{
		return cctz::load_time_zone(name, &zone);
	}

private:
	std::string empty_dir_;
	std::optional<std::string> saved_tzdir_;
};

// Returns what the load printed to stderr and passes its outcome through loaded. The capture has
// to start before the load and end right after it.
std::string stderr_of_load(const std::string &name, bool &loaded)
{
	cctz::time_zone zone;
	testing::internal::CaptureStderr();
	loaded = cctz::load_time_zone(name, &zone);
	return testing::internal::GetCapturedStderr();
}

} // namespace

TEST_F(BuiltInZones, TableHoldsEveryNameOfTheReleaseInByteOrder)
{
	const auto entries = table();
	ASSERT_FALSE(entries.empty());
	EXPECT_STREQ(entries.front()->name, "Africa/Abidjan");
	EXPECT_EQ(entries.front()->offset, 0u);
	EXPECT_STREQ(entries.back()->name, "Zulu");

	std::set<std::string> names;
	for (size_t i = 0; i < entries.size(); ++i) {
		names.insert(entries[i]->name);
		EXPECT_GT(entries[i]->size, 0u) << entries[i]->name;
		if (i == 0)
			continue;
		// Strictly ascending names also rule out duplicates, which the set built here would hide.
		EXPECT_LT(std::strcmp(entries[i - 1]->name, entries[i]->name), 0) << entries[i]->name;
		// The ranges follow one another without gaps or overlaps: an entry begins where the
		// previous one ends, and the first begins at 0.
		EXPECT_EQ(entries[i]->offset, entries[i - 1]->offset + entries[i - 1]->size)
			<< entries[i]->name;
	}
	EXPECT_EQ(names, system_zone_names());
	// Old and new spellings, aliases and odd names are asked for outright, so they would be missed
	// even if the system's list lacked them too.
	for (const char *name : {"Europe/Kiev", "Europe/Kyiv", "Zulu", "W-SU", "Factory",
				 "America/Coyhaique", "Etc/UTC", "UTC"})
		EXPECT_EQ(names.count(name), 1u) << name;
}

TEST_F(BuiltInZones, EveryEntryExpandsToATzifFileAndZuluEndsTheStream)
{
	for (const internal_zone_entry *e : table()) {
		const zone_bytes bytes = inflate_internal_zone(*e);
		// A failed expansion comes back empty, so the size must be right before the bytes are
		// looked at.
		ASSERT_EQ(bytes.size(), e->size) << e->name;
		EXPECT_EQ(std::memcmp(bytes.data(), "TZif", 4), 0) << e->name;
		// The fifth byte is the format version. Versions from 2 on carry 64-bit times and the
		// footer with the rules for later years.
		EXPECT_TRUE(bytes[4] == '2' || bytes[4] == '3' || bytes[4] == '4') << e->name;
	}

	const internal_zone_entry &last = *table().back();
	// The entries adjoin and this is the last, so its end is the length of the whole expanded
	// stream.
	const uint32_t end = last.offset + last.size;
	EXPECT_EQ(inflate_internal_zone({"whole stream", 0, end}).size(), end);

	// A range reaching past the stream's end must not come back part-filled.
	testing::internal::CaptureStderr();
	// Starting at end - 10 and asking for 11 bytes goes one byte too far. The next range starts
	// beyond the end altogether. Either must give nothing and print one error line.
	EXPECT_TRUE(inflate_internal_zone({"past the end", end - 10, 11}).empty());
	EXPECT_TRUE(inflate_internal_zone({"beyond", end + 1000, 10}).empty());
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error decompress: -3\nError decompress: -3\n");
}

TEST_F(BuiltInZones, ZonesLoadWithoutTheSystemFiles)
{
	cctz::time_zone stockholm;
	ASSERT_TRUE(load("Europe/Stockholm", stockholm));
	// Noon UTC in mid-January and mid-July lies well inside standard and summer time, one and two
	// hours ahead of UTC.
	const auto winter = stockholm.lookup(cctz::convert(cctz::civil_second(2014, 1, 15, 12, 0, 0),
							  cctz::utc_time_zone()));
	const auto summer = stockholm.lookup(cctz::convert(cctz::civil_second(2014, 7, 15, 12, 0, 0),
							  cctz::utc_time_zone()));
	EXPECT_EQ(winter.offset, 3600);
	EXPECT_STREQ(winter.abbr, "CET");
	EXPECT_FALSE(winter.is_dst);
	EXPECT_EQ(summer.offset, 7200);
	EXPECT_STREQ(summer.abbr, "CEST");
	EXPECT_TRUE(summer.is_dst);

	for (const char *name : {"Africa/Abidjan", "Zulu", "America/Coyhaique", "Factory"}) {
		cctz::time_zone zone;
		EXPECT_TRUE(load(name, zone)) << name;
	}
}

TEST_F(BuiltInZones, NamesOutsideTheTableDoNotLoad)
{
	// Paths and "localtime" would read the device's own files; a different
	// case or a NUL inside is another name.
	for (const std::string &name :
	     {"europe/stockholm"s, "/etc/localtime"s, "localtime"s,
	      "/usr/share/zoneinfo/Europe/Paris"s, "Europe/Paris\0/x"s, "../zoneinfo/Europe/Oslo"s}) {
		// Starts as true so that the false below has to come from the load.
		bool loaded = true;
		// The message appears just on the first load of a name in this process, so these names
		// must not be tried by an earlier test.
		EXPECT_EQ(stderr_of_load(name, loaded), "Timezone not found\n") << name;
		EXPECT_FALSE(loaded) << name;

		// cctz keeps the failure; the source is not asked again.
		EXPECT_EQ(stderr_of_load(name, loaded), "") << name;
		EXPECT_FALSE(loaded) << name;
	}
}

TEST_F(BuiltInZones, SourceReadsSkipsAndEnds)
{
	const zone_bytes stockholm = find_internal_zone("Europe/Stockholm");
	// The reads below use fixed offsets up to 15, so the data must be longer than that.
	ASSERT_GT(stockholm.size(), 100u);
	QarnInternalSource source(stockholm);
	EXPECT_EQ(source.Version(), "");

	unsigned char head[10];
	EXPECT_EQ(source.Read(head, sizeof(head)), sizeof(head));
	EXPECT_EQ(std::memcmp(head, stockholm.data(), sizeof(head)), 0);
	EXPECT_EQ(source.Skip(5), 0);
	// Twice the needed room: the read asks for more than is left and must return just the
	// remainder, size - 15 after ten bytes read and five skipped.
	std::vector<unsigned char> rest(stockholm.size() * 2);
	const size_t remaining = stockholm.size() - 15;
	EXPECT_EQ(source.Read(rest.data(), rest.size()), remaining);
	EXPECT_EQ(std::memcmp(rest.data(), stockholm.data() + 15, remaining), 0);
	EXPECT_EQ(source.Read(rest.data(), rest.size()), 0u);

	QarnInternalSource skipped(stockholm);
	// Skipping far past the end succeeds and stops at the end. The second skip starts from there;
	// an unchecked sum of position and offset could wrap round to a valid place, and the read
	// would then return data.
	EXPECT_EQ(skipped.Skip(static_cast<size_t>(-1)), 0);
	EXPECT_EQ(skipped.Skip(1u << 31), 0);
	EXPECT_EQ(skipped.Read(rest.data(), rest.size()), 0u);

	testing::internal::CaptureStderr();
	QarnInternalSource empty(find_internal_zone("No/Such_Zone"));
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "Timezone not found\n");
	// An unknown name gives empty data, and a source over it is at its end from the start.
	EXPECT_EQ(empty.Read(head, sizeof(head)), 0u);
}

namespace {

// What one clock shows at one instant. The defaulted comparison covers all three fields, so two
// zones with equal offsets but different abbreviations do not match.
struct local_time {
	int offset;
	bool is_dst;
	std::string abbr;

	bool operator==(const local_time &) const = default;
};

// Lets a failed comparison print readable values, for example "3600 std CET".
std::ostream &operator<<(std::ostream &out, const local_time &t)
{
	return out << t.offset << (t.is_dst ? " dst " : " std ") << t.abbr;
}

// Mid-January and mid-July of every year from 1970 to 2040 catch each
// hemisphere's summer time in both directions, plus a few instants before
// and long after that, where the rules come from the file's footer.
std::vector<time_t> probe_instants()
{
	// This comes to 3 + 71 * 2 + 2 * 2 = 149 instants for each zone.
	std::vector<time_t> instants;
	const auto utc = cctz::utc_time_zone();
	auto add = [&](int year, int month) {
		instants.push_back(std::chrono::system_clock::to_time_t(
			cctz::convert(cctz::civil_second(year, month, 15, 12, 0, 0), utc)));
	};
	for (int year : {1900, 1950, 1969})
		add(year, 7);
	for (int year = 1970; year <= 2040; ++year) {
		add(year, 1);
		add(year, 7);
	}
	for (int year : {2060, 2100}) {
		add(year, 1);
		add(year, 7);
	}
	return instants;
}

} // namespace

TEST_F(BuiltInZones, EveryZoneAgreesWithTheSystemZoneFiles)
{
	const std::optional<std::string> saved_tz = getenv_text("TZ");
	const std::vector<time_t> instants = probe_instants();
	for (const internal_zone_entry *e : table()) {
		// The path goes into TZ behind a colon, which makes the C library take it as a file. Being
		// absolute, it is not affected by the TZDIR that the fixture has changed.
		const std::filesystem::path file = system_zoneinfo / e->name;
		ASSERT_TRUE(std::filesystem::is_regular_file(file)) << file;
		// The C library reads the system's compiled file for this zone.
		setenv("TZ", (":" + file.string()).c_str(), 1);
		// localtime_r need not look at TZ again by itself, so without this call it could go on
		// using the previous zone.
		tzset();

		cctz::time_zone zone;
		ASSERT_TRUE(load(e->name, zone)) << e->name;
		for (time_t t : instants) {
			tm system{};
			ASSERT_NE(localtime_r(&t, &system), nullptr);
			const local_time expected{static_cast<int>(system.tm_gmtoff), system.tm_isdst > 0,
						  system.tm_zone};
			const auto got = zone.lookup(std::chrono::system_clock::from_time_t(t));
			// The parentheses keep the commas in the braces from being taken as separators of
			// macro arguments.
			EXPECT_EQ((local_time{got.offset, got.is_dst, got.abbr}), expected)
				<< e->name << " at " << t;
		}
	}
	restore_env("TZ", saved_tz);
	// Makes the C library take up the restored TZ, so that later tests do not run in the last zone
	// of the table.
	tzset();
}
