/*
 * Exercises log_buffer as a byte-bounded queue that also serves as a history. Pushed records are
 * handed out oldest first by pop, yet stay readable through get_entry until newer ones evict them.
 * Entries carry hand-set sizes so that evictions can be worked out exactly. Later tests cover
 * shutdown, a pop waiting on another thread, a random sequence checked against a counting rule,
 * and four producers with one reader.
 */
#include "qarn/log/log_buffer.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace qarn {
namespace {

std::unique_ptr<log_entry> make_entry(uint32_t bytes, std::string label)
{
	// The size is assigned after the append, because append adds the string's length to bytes; the
	// other order would give a label "a" of 700 bytes a size of 701.
	auto entry = std::make_unique<log_entry>();
	entry->append(std::move(label));
	entry->bytes = bytes;
	return entry;
}

void push_ok(log_buffer &buffer, uint32_t bytes, const std::string &label)
{
	// A successful push takes the record and leaves the pointer null. The ASSERT returns from this
	// helper alone, so the calling test goes on after a failed push.
	auto entry = make_entry(bytes, label);
	ASSERT_TRUE(buffer.push(entry)) << label;
	EXPECT_FALSE(entry);
}

std::string pop_text(log_buffer &buffer)
{
	log_entry entry;
	// A ret_t that tests true is a failure, so a failed pop yields the error's text and shows up
	// as a mismatch in the caller's comparison.
	const ret_t ret = buffer.pop(entry);
	return ret ? ret_to_string(ret) : entry.to_text();
}

TEST(LogBuffer, EvictsOldestAndCountsUnreadEvictionsAsDropped)
{
	log_buffer buffer(2000);
	push_ok(buffer, 700, "a");
	push_ok(buffer, 700, "b");
	// Three records need 2100 bytes against a limit of 2000, so "a" goes; nobody had popped it,
	// which makes it a drop.
	push_ok(buffer, 700, "c");
	EXPECT_EQ(buffer.get_size(), 2u);
	EXPECT_EQ(buffer.get_bytes(), 1400u);
	EXPECT_EQ(buffer.get_unread_count(), 2);
	EXPECT_EQ(buffer.get_dropped_count(), 1u);
	EXPECT_EQ(pop_text(buffer), "b");
	EXPECT_EQ(pop_text(buffer), "c");
}

TEST(LogBuffer, EvictingReadRecordsIsSilent)
{
	log_buffer buffer(2000);
	push_ok(buffer, 700, "a");
	push_ok(buffer, 700, "b");
	// Popping marks "a" as read but frees no bytes: 1400 stay in use, so the next 700 still force
	// an eviction.
	EXPECT_EQ(pop_text(buffer), "a");
	push_ok(buffer, 700, "c"); // evicts the read "a"
	EXPECT_EQ(buffer.get_dropped_count(), 0u);
	EXPECT_EQ(buffer.get_unread_count(), 2);
	push_ok(buffer, 700, "d"); // evicts the unread "b"
	EXPECT_EQ(buffer.get_dropped_count(), 1u);
	EXPECT_EQ(pop_text(buffer), "c");
	EXPECT_EQ(pop_text(buffer), "d");
	// The history still holds the read records.
	EXPECT_EQ(buffer.get_entry(0).to_text(), "d");
	EXPECT_EQ(buffer.get_entry(1).to_text(), "c");
}

TEST(LogBuffer, RecordOfTheWholeLimitEvictsEverythingElse)
{
	log_buffer buffer(2000);
	push_ok(buffer, 640, "a");
	push_ok(buffer, 700, "b");
	// A size equal to the limit is accepted, but only with nothing beside it: the 1340 bytes held
	// must go, and both records were unread.
	push_ok(buffer, 2000, "whole");
	EXPECT_EQ(buffer.get_size(), 1u);
	EXPECT_EQ(buffer.get_bytes(), 2000u);
	EXPECT_EQ(buffer.get_dropped_count(), 2u);
	EXPECT_EQ(pop_text(buffer), "whole");
}

TEST(LogBuffer, RecordAboveTheLimitIsRefusedAndEvictsNothing)
{
	log_buffer buffer(2000);
	push_ok(buffer, 700, "a");
	// One byte over the limit could never fit, so the push has to fail before evicting, and the
	// record stays with the caller intact.
	auto big = make_entry(2001, "big");
	EXPECT_FALSE(buffer.push(big));
	ASSERT_TRUE(big);
	EXPECT_EQ(big->to_text(), "big");
	EXPECT_EQ(buffer.get_size(), 1u);
	EXPECT_EQ(buffer.get_bytes(), 700u);
	EXPECT_EQ(buffer.get_dropped_count(), 0u);
}

TEST(LogBufferDeathTest, ZeroSizeRecordIsABrokenInvariant)
{
	// The threadsafe style runs the death test in a freshly started process instead of continuing
	// from a plain fork.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	log_buffer buffer(2000);
	auto entry = make_entry(0, "zero");
	EXPECT_DEATH(buffer.push(entry), "Panic: Zero size log entry max: 2000 parts: 1");
}

TEST(LogBuffer, GetEntryIndexesFromTheNewest)
{
	log_buffer buffer(10000);
	for (const char *label : {"a", "b", "c"})
		push_ok(buffer, 700, label);
	EXPECT_EQ(buffer.get_entry(0).to_text(), "c");
	EXPECT_EQ(buffer.get_entry(2).to_text(), "a");
	// Three records make 0 to 2 valid. The extremes catch index arithmetic that would overflow or
	// wrap before the range check; the answer is a default entry, whose size is 640.
	for (int64_t index : {int64_t{3}, int64_t{-1}, INT64_MIN, INT64_MAX}) {
		const log_entry empty = buffer.get_entry(index);
		EXPECT_TRUE(empty.empty()) << index;
		EXPECT_EQ(empty.severity, log_severity::no_severity);
		EXPECT_EQ(empty.bytes, 640u);
	}
	// Copies: the history is untouched.
	EXPECT_EQ(buffer.get_unread_count(), 3);
	EXPECT_EQ(buffer.get_size(), 3u);
}

TEST(LogBuffer, PopCopiesTheWholeRecord)
{
	log_buffer buffer(10000);
	auto entry = make_entry(900, "text");
	entry->tags = LOG_HTTP;
	entry->severity = log_severity::WARN;
	entry->ffl = qarn_ffl{"f.cpp", "fn", 3, "t"};
	entry->time = 12345;
	entry->thread = "corvo";
	// A shared string value adds 8 to the size whatever its length, hence 900 + 8 = 908 below.
	entry->append(log_kv{"k", std::make_shared<const std::string>("shared"), 2});
	ASSERT_TRUE(buffer.push(entry));

	log_entry out;
	// Old content in the output entry must be replaced by the pop, not appended to.
	out.append("stale");
	ASSERT_FALSE(buffer.pop(out));
	EXPECT_EQ(out.tags, LOG_HTTP);
	EXPECT_EQ(out.severity, log_severity::WARN);
	EXPECT_EQ(out.ffl.to_string(), "fn f.cpp:3 [t]");
	EXPECT_EQ(out.time, 12345);
	EXPECT_EQ(out.thread, "corvo");
	EXPECT_EQ(out.to_text(), "textshared");
	EXPECT_EQ(out.bytes, 908u);
}

TEST(LogBuffer, ShutdownHandsOutTheUnreadThenFails)
{
	log_buffer buffer(10000);
	for (const char *label : {"a", "b", "c"})
		push_ok(buffer, 700, label);
	buffer.shutdown();

	// After shutdown a push is refused and ownership stays here, while the three records already
	// queued can still be popped.
	auto late = make_entry(700, "late");
	EXPECT_FALSE(buffer.push(late));
	EXPECT_TRUE(late);

	EXPECT_EQ(pop_text(buffer), "a");
	EXPECT_EQ(pop_text(buffer), "b");
	EXPECT_EQ(pop_text(buffer), "c");
	log_entry entry;
	const ret_t ret = buffer.pop(entry);
	EXPECT_EQ(ret_code(ret), FAIL_SHUTTING_DOWN);
	ASSERT_TRUE(ret);
	EXPECT_EQ(ret->get_message(), "Log buffer is shutting down, and there is 0 logs left");
}

TEST(LogBuffer, WaitingPopReturnsThePushedRecord)
{
	log_buffer buffer(10000);
	std::string popped;
	// The reader may reach pop before or after the push; both orders must give the same text. The
	// join comes before popped is read, which keeps the two threads from racing on it.
	std::thread reader([&] { popped = pop_text(buffer); });
	push_ok(buffer, 700, "wake");
	reader.join();
	EXPECT_EQ(popped, "wake");
}

TEST(LogBuffer, WaitingPopIsWokenByShutdown)
{
	log_buffer buffer(10000);
	ret_code_t code = T_OK;
	std::thread reader([&] {
		log_entry entry;
		code = ret_code(buffer.pop(entry));
	});
	// Shutdown may come before the reader waits or while it does, and the buffer is empty, so both
	// cases end in the failure code.
	buffer.shutdown();
	reader.join();
	EXPECT_EQ(code, FAIL_SHUTTING_DOWN);
}

TEST(LogBuffer, UnreadIsPushesMinusPopsMinusDrops)
{
	log_buffer buffer(5000);
	// A fixed seed makes a failing step repeatable.
	std::mt19937 random(7);
	int64_t pushes = 0;
	int64_t pops = 0;
	for (int step = 0; step < 2000; ++step) {
		if (random() % 3 != 0) {
			// Sizes run from 640 to 2139, below the 5000 limit, so no push is refused for its
			// size; two or more records can still overflow the buffer and cause drops.
			push_ok(buffer, 640 + random() % 1500, "r");
			++pushes;
		} else if (buffer.get_unread_count() > 0) {
			// The unread count was checked first because this is the sole thread: a pop with
			// nothing unread would wait for a push that cannot come.
			log_entry entry;
			ASSERT_FALSE(buffer.pop(entry));
			++pops;
		}
		ASSERT_EQ(buffer.get_unread_count(),
			  pushes - pops - static_cast<int64_t>(buffer.get_dropped_count()));
		ASSERT_LE(buffer.get_bytes(), 5000u);
		ASSERT_LE(static_cast<uint64_t>(buffer.get_unread_count()), buffer.get_size());
	}
	EXPECT_GT(buffer.get_dropped_count(), 0u);
}

TEST(LogBuffer, ProducersOnManyThreadsKeepTheirOrder)
{
	constexpr int producers = 4;
	constexpr int per_producer = 500;
	// Room for 4 * 500 * 700 = 1400000 bytes, exactly the whole output, so nothing is evicted even
	// if the reader lags behind.
	log_buffer buffer(producers * per_producer * 700);

	std::map<std::string, int> next;
	std::thread reader([&] {
		for (int i = 0; i < producers * per_producer; ++i) {
			log_entry entry;
			ASSERT_FALSE(buffer.pop(entry));
			const std::string who = std::get<const char *>(entry.parts[0]);
			// Producers may interleave freely, but the numbers of one producer must arrive as 0,
			// 1, 2 and so on; next holds the number expected from each.
			EXPECT_EQ(std::get<std::string>(entry.parts[1]), std::to_string(next[who]));
			++next[who];
		}
	});
	std::vector<std::thread> writers;
	for (const char *who : {"p0", "p1", "p2", "p3"}) {
		// The label is captured by value, since the loop variable changes while earlier threads
		// still run.
		writers.emplace_back([&buffer, who] {
			for (int i = 0; i < per_producer; ++i) {
				auto entry = std::make_unique<log_entry>();
				entry->append(who);
				entry->append(std::to_string(i));
				entry->bytes = 700;
				// A refusal only means the lock was busy for 50 ms.
				while (!buffer.push(entry))
					std::this_thread::yield();
			}
		});
	}
	for (auto &writer : writers)
		writer.join();
	reader.join();
	EXPECT_EQ(buffer.get_dropped_count(), 0u);
	EXPECT_EQ(buffer.get_unread_count(), 0);
	for (const auto &[who, count] : next)
		EXPECT_EQ(count, per_producer) << who;
}

} // namespace
} // namespace qarn
