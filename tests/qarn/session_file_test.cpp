/*
 * Exercises saving and restoring the application's session file on a real directory, with fake
 * modules 4 and 9 as the owners of the state. The free helpers build and take apart the format:
 * length-prefixed protobuf records in the order root, configuration, then one entry per module.
 * The fixture either lets an application produce the bytes (bytes_for) or starts one on prepared
 * files and reports what fake 4 got back (restored_at_start). Many tests put whole, hand-made or
 * torn bytes under the session, backup, reading or temporary name, start once, and then check the
 * restored payload, the log and the files left behind.
 */
#include "qarn/session/error_set.h"
#include "qarn/util/promise.h"
#include "qarn/session_file.h"
#include "qarn/socket/diskio.h"
#include "tests/qarn/fake_modules.h"
#include "tests/qarn/socket/loop_test_util.h"
#include "tests/support/log_search.h"
#include "tests/support/protoc_decode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <latch>
#include <sstream>

namespace qarn {
namespace {

namespace fs = std::filesystem;

std::string read_bytes(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	// A file that cannot be opened yields an empty string, so a missing file and an empty one look
	// the same to the caller.
	return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string &path, const std::string &bytes)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One delimited record of the message as protobuf writes it, invalid text
// included.
std::string record(const google::protobuf::Message &message)
{
	std::string body;
	message.SerializeToString(&body);
	std::string out;
	// The length goes in front as a base-128 varint, low seven bits first, with the top bit set on
	// each byte but the last. A body of 300 bytes gives 0xac 0x02: 300 & 0x7f is 0x2c, plus 0x80,
	// then 300 >> 7 is 2. An empty body still gets its single zero byte.
	for (uint64_t n = body.size();; n >>= 7) {
		if (n < 0x80) {
			out.push_back(static_cast<char>(n));
			break;
		}
		out.push_back(static_cast<char>((n & 0x7f) | 0x80));
	}
	return out + body;
}

// The count is written as given and need not match the entries that follow, which lets a test
// claim more entries than the file holds.
std::string root_record(const std::string &magic, int32_t version, int32_t count)
{
	module_data_root root;
	root.mutable_header()->set_magic(magic);
	root.mutable_header()->set_version(version);
	root.set_module_count(count);
	return record(root);
}

std::string entry_record(const std::string &name, const std::string &payload)
{
	module_data_entry entry;
	entry.set_module_name(name);
	upgrade_corvo_module_data data;
	data.set_available_version(payload);
	// The payload travels in an Any, whose type URL names the packed message; fake 4 and fake 9
	// read their state from this message type.
	entry.mutable_data()->PackFrom(data);
	return record(entry);
}

// Splits a file into the message bytes of its records.
std::vector<std::string> split_records(const std::string &bytes)
{
	std::vector<std::string> out;
	size_t pos = 0;
	while (pos < bytes.size()) {
		uint64_t size = 0;
		// Undoes the varint of record(): each byte adds seven bits above the previous ones, so
		// 0xac 0x02 becomes 0x2c + (2 << 7) = 300. A prefix that breaks off makes at() throw,
		// while a body that breaks off comes back shortened, because substr() stops at the end of
		// the string.
		for (int shift = 0;; shift += 7) {
			const auto c = static_cast<unsigned char>(bytes.at(pos++));
			size |= static_cast<uint64_t>(c & 0x7f) << shift;
			if (!(c & 0x80))
				break;
		}
		out.push_back(bytes.substr(pos, size));
		pos += size;
	}
	return out;
}

class SessionFileTest : public test::app_fixture {
protected:
	// The session file that an application with fake 4 holding payload
	// writes.
	std::string bytes_for(const std::string &payload)
	{
		// The payload stays set on the fake after the return, so a test that saves again later
		// must set its own.
		fake(4).payload = payload;
		auto app = make_app();
		// A ret_t converts to true when it holds an error, so EXPECT_FALSE on one checks for
		// success, here and in the tests below.
		EXPECT_FALSE(app->start());
		std::ostringstream out;
		EXPECT_FALSE(app->qarn_save(out));
		quit_and_shut_down(*app);
		// Quitting saves as well, so both files are removed to give the caller an empty start.
		// Call this before placing files under these names, since anything already there is lost.
		fs::remove(session_path());
		fs::remove(backup_path());
		return out.str();
	}

	// Starts an application on what is on disk and hands back what fake 4
	// restored; the application is shut down again (without the save of a
	// quit).
	std::string restored_at_start()
	{
		// Cleared first, so that an empty result means this start restored nothing and not that an
		// earlier value was kept.
		fake(4).restored.clear();
		auto app = make_app();
		EXPECT_FALSE(app->start());
		const std::string restored = fake(4).restored;
		app->shutdown_modules();
		return restored;
	}

	std::string protoc_decode(const std::string &type, const std::string &message_bytes)
	{
		return test::protoc_decode(type, message_bytes);
	}
};

TEST_F(SessionFileTest, TheFileBeginsWithTheRootRecordAndEveryModuleHasAnEntry)
{
	const std::string bytes = bytes_for("x");
	// 0x16 is the record length, 22: two bytes of tag and length, a header of 0x12 = 18 bytes, and
	// two bytes for the module count. The header is 0x0a 0x0e before the 14 letters of the magic,
	// then 0x10 0x01 for version 1; the final 0x10 0x06 is a count of six. The explicit lengths 5
	// and 4 keep the pieces independent of any terminator.
	const std::string expected_root = std::string("\x16\x0a\x12\x0a\x0e", 5) + "PROTOBUF_CORVO" +
					  std::string("\x10\x01\x10\x06", 4);
	EXPECT_EQ(bytes.substr(0, expected_root.size()), expected_root);
	const auto records = split_records(bytes);
	// The root, the configuration and six module entries make eight records, so entries begin at
	// index 2.
	ASSERT_EQ(records.size(), 8u);
	module_data_entry session;
	ASSERT_TRUE(session.ParseFromString(records[2]));
	EXPECT_EQ(session.module_name(), "session");
	EXPECT_EQ(session.data().type_url(), "type.googleapis.com/qarn.session_module_data");
}

TEST_F(SessionFileTest, ProtocReadsWhatTheApplicationWrites)
{
	fake(4).payload = "4.2";
	auto app = make_app();
	ASSERT_FALSE(app->start());
	// A runtime setting gives the configuration record a known value to look for.
	app->get_config().set_int(config_level::RUNTIME, 80, "playback_volume", nullptr);
	ASSERT_FALSE(app->save(nullptr));
	quit_and_shut_down(*app);

	const auto records = split_records(read_bytes(session_path()));
	ASSERT_EQ(records.size(), 8u);
	EXPECT_EQ(protoc_decode("qarn.module_data_root", records[0]),
		  "header {\n  magic: \"PROTOBUF_CORVO\"\n  version: 1\n}\nmodule_count: 6\n");
	const std::string config = protoc_decode("qarn.config_data", records[1]);
	EXPECT_NE(config.find("\\\"playback_volume\\\": 80 }\""), std::string::npos) << config;
	// protoc prints only fields that are set, so the missing name shows that no argument level was
	// stored.
	EXPECT_EQ(config.find("arg_config"), std::string::npos) << config;
	EXPECT_NE(protoc_decode("qarn.module_data_entry", records[2])
			  .find("module_name: \"session\"\ndata {\n  type_url: \"type.googleapis.com/qarn.session_module_data\""),
		  std::string::npos);
	const std::string entry = protoc_decode("qarn.module_data_entry", records[3]);
	EXPECT_NE(entry.find("module_name: \"fake4\""), std::string::npos) << entry;
	EXPECT_NE(entry.find("type_url: \"type.googleapis.com/qarn.upgrade_corvo_module_data\""), std::string::npos)
		<< entry;
	// The Any's value is itself a serialised message, so it is taken out by parsing the entry here
	// and given to protoc under its own type.
	module_data_entry parsed;
	ASSERT_TRUE(parsed.ParseFromString(records[3]));
	EXPECT_EQ(protoc_decode("qarn.upgrade_corvo_module_data", parsed.data().value()),
		  "available_version: \"4.2\"\n");
}

// A save cut short at any byte, whether it is the session file itself that
// lost its tail or the temporary file of a save that never finished: the
// next start loads the previous state and never trips over the torn bytes.
TEST_F(SessionFileTest, ASaveCutShortAtAnyByteLeavesTheLastGoodStateLoadable)
{
	const std::string previous = bytes_for("previous");
	const std::string current = bytes_for("current");
	// Guards the fixed cut at 30 further down: the root record takes 23 bytes (one of length, 22
	// of body), so that cut falls beyond it and well before the end.
	ASSERT_GT(current.size(), 100u);
	const std::string temp = dir + "/qarn_session_proto_temp_77.ss";
	// Runs from an empty file (cut 0) to the complete one (cut equal to the size), the one case
	// where the session file itself must win. All three files are written anew each round because
	// a start may move or delete them.
	for (size_t cut = 0; cut <= current.size(); ++cut) {
		write_bytes(session_path(), current.substr(0, cut));
		write_bytes(backup_path(), previous);
		write_bytes(temp, current.substr(0, cut));
		const std::string expected = cut == current.size() ? "current" : "previous";
		ASSERT_EQ(restored_at_start(), expected) << "cut at " << cut;
		// The temporary file goes even when its bytes are complete, since it is not a source to
		// restore from.
		ASSERT_FALSE(fs::exists(temp)) << "cut at " << cut;
	}
	// Without a backup a torn file means a clean start.
	for (size_t cut : {size_t{0}, size_t{1}, size_t{30}, current.size() - 1}) {
		write_bytes(session_path(), current.substr(0, cut));
		fs::remove(backup_path());
		ASSERT_EQ(restored_at_start(), "") << "cut at " << cut;
	}
}

TEST_F(SessionFileTest, ARecordThatDoesNotParseCostsOnlyItsOwnEntry)
{
	test::captured_log logs;
	config_data bad_config;
	// Protobuf refuses text that is not UTF-8 when it parses a proto3 string, yet the length
	// prefix is right, so the reader can step over the record and find the next one.
	bad_config.set_runtime_config("{ \"name\": \"\xff\xfe\" }");
	// The count of 3 includes the unreadable entry. Entries are numbered from zero in the log,
	// which makes "fake\xff" entry 1, between the two that must survive.
	const std::string file = root_record(SESSION_MAGIC, 1, 3) + record(bad_config) +
				 entry_record("fake4", "four") + entry_record("fake\xff", "lost") +
				 entry_record("fake9", "nine");
	write_bytes(session_path(), file);
	EXPECT_EQ(restored_at_start(), "four");
	EXPECT_EQ(fake(9).restored, "nine");
	EXPECT_EQ(test::count_containing(logs, "The stored configuration levels do not parse"), 1u);
	EXPECT_EQ(test::count_containing(logs, "Session entry 1 does not parse"), 1u);
	// The file as a whole must not be judged broken, or the backup would be tried and the good
	// entries dropped.
	EXPECT_EQ(test::count_containing(logs, "Broken session"), 0u);
}

TEST_F(SessionFileTest, AModuleThatCannotRestoreStartsFreshAndTheOthersKeepTheirState)
{
	fake(9).payload = "nine";
	bytes_for("four");
	write_bytes(session_path(), bytes_for("four"));
	// Set only after the file has been produced, so the failure meets the restoring start alone.
	fake(9).fail_unpack = true;
	EXPECT_EQ(restored_at_start(), "four");
	EXPECT_EQ(world_.log.starting_with("reset fake9").size(), 1u);
	EXPECT_EQ(world_.log.starting_with("reset fake4").size(), 0u);
}

TEST_F(SessionFileTest, BrokenFilesAreDeletedAndTheBackupIsTried)
{
	test::captured_log logs;
	const std::string backup = root_record(SESSION_MAGIC, 1, 1) + record(config_data()) +
				   entry_record("fake4", "backup");
	const struct {
		std::string file;
		const char *why;
	} cases[] = {
		{root_record("PROTOBUF_CORVA", 1, 1) + record(config_data()) + entry_record("fake4", "x"),
		 "mismatched module_data_magic:PROTOBUF_CORVA"},
		{root_record(SESSION_MAGIC, 1, 3) + record(config_data()) + entry_record("fake4", "a") +
			 entry_record("fake9", "b"),
		 "Reached end of protobuf file"},
		{std::string("\x05\x0a\x03", 3), "Failed to read proto message from stream"},
	};
	for (const auto &c : cases) {
		logs.clear();
		write_bytes(session_path(), c.file);
		write_bytes(backup_path(), backup);
		EXPECT_EQ(restored_at_start(), "backup") << c.why;
		const std::string broken = test::first_containing(logs, "Broken session");
		EXPECT_NE(broken.find(c.why), std::string::npos) << broken;
		// At least one and not exactly one, because the event log is not cleared between the cases
		// as the captured log is.
		EXPECT_GE(world_.log.starting_with("reset fake4").size(), 1u);
	}
}

TEST_F(SessionFileTest, AnotherVersionAndUnknownModulesStillLoad)
{
	// The entry of the unknown module comes first and is part of the count, so skipping it must
	// still lead the reader to fake4.
	write_bytes(session_path(), root_record(SESSION_MAGIC, 2, 2) + record(config_data()) +
					    entry_record("retired_module", "old") + entry_record("fake4", "v2"));
	EXPECT_EQ(restored_at_start(), "v2");
}

TEST_F(SessionFileTest, LoadingLeavesTheFileInPlaceUntilTheNextSave)
{
	write_bytes(session_path(), bytes_for("kept"));
	auto app = make_app();
	// Calls load() directly, without start(), to look at the file right after the read, before any
	// save could replace it.
	EXPECT_FALSE(app->load(session_path()));
	EXPECT_EQ(fake(4).restored, "kept");
	EXPECT_TRUE(fs::exists(session_path()));
	// The reading name is the session path with .tmp added; a read that ends normally must leave
	// nothing there.
	EXPECT_FALSE(fs::exists(session_path() + ".tmp"));
	const ret_t missing = app->load(dir + "/nothing.ss");
	ASSERT_TRUE(missing);
	EXPECT_EQ(missing->get_code(), FAIL_MISS_FILE);
}

// A crash while reading leaves the newest state under the reading name: it
// is reported and restored ahead of the older backup, then saved as usual.
TEST_F(SessionFileTest, AReadThatNeverFinishedIsReportedAndItsCopyRestoredBeforeTheBackup)
{
	// Both byte strings are made before any file is placed, as bytes_for() starts applications in
	// the same directory and deletes the session and backup files.
	const std::string newest = bytes_for("newest, read cut short");
	const std::string backup = bytes_for("backup");
	test::captured_log logs;
	write_bytes(session_path() + ".tmp", newest);
	write_bytes(backup_path(), backup);
	EXPECT_EQ(restored_at_start(), "newest, read cut short");
	EXPECT_EQ(test::count_containing(logs, "Found old failing session file. " + session_path() + ".tmp"), 1u);
	EXPECT_FALSE(fs::exists(session_path() + ".tmp"));
	// Once restored, the unfinished copy takes over the backup's place, so the older backup is
	// gone and the newest state is still on disk.
	EXPECT_EQ(read_bytes(backup_path()), newest);

	// Nothing is left to report at the next start.
	logs.clear();
	restored_at_start();
	EXPECT_EQ(test::count_containing(logs, "Found old failing session file"), 0u);
}

// A copy under the reading name that does not load is deleted like any
// broken file; one that brings the reader down again stays aside.
TEST_F(SessionFileTest, ABrokenUnfinishedCopyIsDeletedAndOneCrashingTwiceIsNotReadAgain)
{
	const std::string backup = bytes_for("backup");
	// The length byte promises five bytes and two follow, so the copy cannot be read as a root
	// record.
	write_bytes(session_path() + ".tmp", "\x05\x0a\x03");
	write_bytes(backup_path(), backup);
	EXPECT_EQ(restored_at_start(), "backup");
	EXPECT_FALSE(fs::exists(session_path() + ".tmp"));

	fs::remove(session_path());
	// A copy already under the reading name gains a second .tmp while it is read, so this name
	// marks a file whose second read did not finish either. The backup is written after this line
	// because bytes_for() removes it.
	write_bytes(session_path() + ".tmp.tmp", bytes_for("crashed the reader twice"));
	write_bytes(backup_path(), backup);
	EXPECT_EQ(restored_at_start(), "backup");
	EXPECT_TRUE(fs::exists(session_path() + ".tmp.tmp"));
}

TEST_F(SessionFileTest, ASaveThatReachesItsPlaceResolvesAnEarlierFailureToWrite)
{
	qarn_module_table table = test::fake_table();
	table[MODULE_ERROR] = &error_module_descriptor;
	auto app = make_app(std::move(table));
	ASSERT_FALSE(app->start());
	auto *errors = app->find<qarn_error_set_interface>();
	ASSERT_NE(errors, nullptr);
	// Raising and resolving an error take effect through jobs on the loop, so the loop is run
	// until none is left. The limit of 200 rounds of a millisecond keeps a job that always queues
	// another from hanging the test.
	const auto drain = [&app] {
		for (int i = 0; i < 200 && app->get_loop().get_runnable_count() > 0; ++i)
			EXPECT_FALSE(app->get_loop().run_for(NS_PER_MS));
	};
	ASSERT_FALSE(errors->set_error(DEVICE_ERROR_SESSION_WRITE, "disk full"));
	drain();
	EXPECT_TRUE(device_error_is_set(*errors, DEVICE_ERROR_SESSION_WRITE));

	// This save does its work on the calling thread; only the news that the error is resolved
	// still has to pass through the loop.
	ASSERT_FALSE(app->save(nullptr));
	drain();
	EXPECT_FALSE(device_error_is_set(*errors, DEVICE_ERROR_SESSION_WRITE));
	quit_and_shut_down(*app);
}

TEST_F(SessionFileTest, FreshSessionLoadsNothingAndKeepsTheOldFileAsBackup)
{
	const std::string old = bytes_for("old");
	write_bytes(session_path(), old);
	fake(4).restored.clear();
	auto app = make_app();
	// Must be set before start(), which is where the session would be loaded.
	app->get_config().set_bool(config_level::ARGUMENT, true, "fresh_session", nullptr);
	ASSERT_FALSE(app->start());
	EXPECT_EQ(fake(4).restored, "");
	EXPECT_EQ(read_bytes(backup_path()), old);
	quit_and_shut_down(*app);
}

TEST_F(SessionFileTest, SavingBeforeStartUpWritesNothing)
{
	auto app = make_app();
	// Reports success although nothing is written: with no session loaded yet, a save could only
	// replace good state with an empty one.
	EXPECT_FALSE(app->save(nullptr));
	EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(SessionFileTest, StaleTemporaryFilesAreRemovedAtStart)
{
	// The names cover a negative number and a temporary file that also carries the reading suffix;
	// both patterns must match, while a foreign .ss file in the same directory must stay.
	write_bytes(dir + "/qarn_session_proto_temp_-5.ss", "torn");
	write_bytes(dir + "/qarn_session_proto_temp_9.ss.tmp", "torn");
	write_bytes(dir + "/qarn_session.ss", "legacy");
	write_bytes(dir + "/unrelated.ss", "mine");
	restored_at_start();
	EXPECT_FALSE(fs::exists(dir + "/qarn_session_proto_temp_-5.ss"));
	EXPECT_FALSE(fs::exists(dir + "/qarn_session_proto_temp_9.ss.tmp"));
	EXPECT_FALSE(fs::exists(dir + "/qarn_session.ss"));
	EXPECT_TRUE(fs::exists(dir + "/unrelated.ss"));
}

// Periodic saves hand the write to the disk worker and report through the
// promise; a failed write marks the session dirty again.
TEST_F(SessionFileTest, SavingWithAPromiseReportsTheWriteAndKeepsFailuresDirty)
{
	auto app = make_app();
	ASSERT_FALSE(app->start());
	qarn_session_interface &session = *app->get_session();

	struct outcome {
		bool done = false;
		ret_t result;
	};
	const auto save_with_promise = [&](outcome &seen) {
		auto *root = new qarn_root_promise(
			[&seen](qarn_root_promise *, const ret_t &r) {
				seen.done = true;
				seen.result = r;
			},
			QARN_FFL);
		session.dirty.store(1);
		EXPECT_FALSE(app->save(root));
		// The mark is taken by the save call itself, before the result of the write is known; a
		// failure has to put it back.
		EXPECT_EQ(session.dirty.load(), 0);
		// The root is resolved by hand once the save has attached its work; the callback then
		// reports the outcome of the write. Waiting for it here also keeps the captured outcome
		// alive long enough.
		root->resolve({});
		EXPECT_TRUE(test::run_until(app->get_loop(), [&] { return seen.done; }));
	};

	fake(4).payload = "periodic";
	outcome good;
	save_with_promise(good);
	EXPECT_FALSE(good.result);
	EXPECT_EQ(session.dirty.load(), 0);

	// A directory that does not exist makes the write fail without touching the session's state.
	app->get_config().set_string(config_level::RUNTIME, dir + "/missing/dir", "diskcache_dir", nullptr);
	outcome bad;
	save_with_promise(bad);
	EXPECT_TRUE(bad.result);
	EXPECT_EQ(session.dirty.load(), 1);
	// Back to a directory that exists, so that the save on quitting has somewhere to write.
	app->get_config().set_string(config_level::RUNTIME, dir, "diskcache_dir", nullptr);
	quit_and_shut_down(*app);
}

// A change marked while the modules are serialised (the playback thread
// marks the played time many times a second) is not in the bytes written:
// it stays marked for the next save, on either way of saving; a write that
// fails puts back every bit the save took.
TEST_F(SessionFileTest, AChangeMarkedDuringASaveAndTheBitsOfAFailedSaveStayDirty)
{
	auto app = make_app();
	ASSERT_FALSE(app->start());
	qarn_session_interface &session = *app->get_session();
	constexpr uint8_t periodic = qarn_session_interface::DIRTY_PERIODIC;
	constexpr uint8_t change = qarn_session_interface::DIRTY_CHANGE;

	// Saves the session marked with before; the result and the bits left.
	const auto save = [&](bool with_promise, uint8_t before) {
		session.dirty.store(before);
		// Braces evaluate their elements from left to right, so the bits are read after the save
		// has returned. With parentheses the order would be open.
		if (!with_promise)
			return std::pair{app->save(nullptr), session.dirty.load()};
		bool done = false;
		ret_t result;
		auto *root = new qarn_root_promise(
			[&](qarn_root_promise *, const ret_t &r) {
				done = true;
				result = r;
			},
			QARN_FFL);
		EXPECT_FALSE(app->save(root));
		root->resolve({});
		EXPECT_TRUE(test::run_until(app->get_loop(), [&] { return done; }));
		return std::pair{result, session.dirty.load()};
	};

	// The change of setting marks the session too, on the loop: it is
	// run before a save is looked at.
	const auto set_cache_dir = [&](const std::string &path) {
		app->get_config().set_string(config_level::RUNTIME, path, "diskcache_dir", nullptr);
		EXPECT_TRUE(test::run_until(app->get_loop(), [&] { return app->get_loop().get_runnable_count() == 0; }));
	};

	for (const bool with_promise : {false, true}) {
		SCOPED_TRACE(with_promise ? "on the disk worker" : "on the calling thread");
		// The hook runs while fake 4 is being packed, after the save has begun, and so plays the
		// part of the playback thread.
		fake(4).on_pack = [&session] { session.mark_dirty_for_periodic_save(); };
		auto [marked_result, marked_bits] = save(with_promise, change);
		EXPECT_FALSE(marked_result);
		// The save took the change bit it started with; only the periodic bit set from within the
		// hook may remain.
		EXPECT_EQ(marked_bits, periodic);
		fake(4).on_pack = nullptr;
		auto [clean_result, clean_bits] = save(with_promise, periodic);
		EXPECT_FALSE(clean_result);
		EXPECT_EQ(clean_bits, 0);

		set_cache_dir(dir + "/missing/dir");
		auto [failed_result, failed_bits] = save(with_promise, periodic);
		EXPECT_TRUE(failed_result);
		// Only the periodic bit went in. A failed write returns it and the change bit is expected
		// as well, so a failure leaves both set.
		EXPECT_EQ(failed_bits, periodic | change);
		set_cache_dir(dir);
	}
	quit_and_shut_down(*app);
}

TEST_F(SessionFileTest, AnOlderSaveFinishingLateNeverReplacesANewerOne)
{
	auto app = make_app();
	ASSERT_FALSE(app->start());
	std::latch release{1};
	// Occupies the disk worker until the latch opens, so the save queued behind it is bound to
	// finish after the direct one.
	app->get_loop().get_diskio().enqueue(
		[&] {
			release.wait();
			return ret_t{};
		},
		QARN_FFL, [](const ret_t &) {});

	bool done = false;
	auto *root = new qarn_root_promise([&](qarn_root_promise *, const ret_t &) { done = true; }, QARN_FFL);
	fake(4).payload = "older";
	ASSERT_FALSE(app->save(root));
	root->resolve({});
	fake(4).payload = "newer";
	// Without a promise the save writes on the calling thread and is in place while the older one
	// still waits.
	ASSERT_FALSE(app->save(nullptr));
	// Has to come before the loop is run, or the older save could never report and the wait below
	// would be in vain.
	release.count_down();
	EXPECT_TRUE(test::run_until(app->get_loop(), [&] { return done; }));

	auto records = split_records(read_bytes(session_path()));
	module_data_entry entry;
	ASSERT_TRUE(entry.ParseFromString(records.at(3)));
	upgrade_corvo_module_data data;
	ASSERT_TRUE(entry.data().UnpackTo(&data));
	EXPECT_EQ(data.available_version(), "newer");
	// The older save must also clean up the temporary file it no longer needs.
	for (const auto &file : fs::directory_iterator(dir))
		EXPECT_EQ(file.path().filename().string().find("_temp_"), std::string::npos) << file.path();
	quit_and_shut_down(*app);
}

TEST_F(SessionFileTest, TwoSavesLeaveTheOlderAsTheBackup)
{
	auto app = make_app();
	ASSERT_FALSE(app->start());
	fake(4).payload = "first";
	ASSERT_FALSE(app->save(nullptr));
	const std::string first = read_bytes(session_path());
	fake(4).payload = "second";
	ASSERT_FALSE(app->save(nullptr));
	EXPECT_EQ(read_bytes(backup_path()), first);
	EXPECT_NE(read_bytes(session_path()), first);
	quit_and_shut_down(*app);
}

} // namespace
} // namespace qarn
