// Cost of writing the timeline's module data: a full window of entries, with
// and without the UTF-8 check that every stored record goes through.
#include "proto-util/delimited.h"
#include "proto-util/pack.h"
#include "proto-util/time_convert.h"
#include "protos/module-data/module_data.pb.h"

#include <benchmark/benchmark.h>
#include <google/protobuf/any.pb.h>

#include <sstream>

namespace {

// Ids, scrobble ids, artist hashes and start times differ per entry; the other texts repeat. The
// result depends on the entry count alone, so each benchmark below works on equal data.
qarn::timeline_module_data make_timeline(int entries)
{
	qarn::timeline_module_data timeline;
	timeline.set_offset(1000);
	for (int i = 0; i < entries; ++i) {
		auto *e = timeline.add_entries();
		e->set_id("5f3c9a7e-track-" + std::to_string(i));
		e->set_collection_id("collection-0123456789abcdef");
		// Holds two-byte UTF-8 sequences, so a check of this text has to go beyond plain ASCII.
		// The letter t ends the hex escape before it; a hex digit in its place would be read as
		// part of the escape.
		e->set_channel_name("Morning lounge \xc3\xa9t\xc3\xa9");
		e->set_channel_id("channel-0123456789abcdef");
		e->add_artist_hashes(0x12345678u + i);
		// Nanoseconds: 215 s per entry, and below, start times one nanosecond apart.
		qarn::to_duration(215'000'000'000, *e->mutable_duration());
		qarn::to_timestamp(1'700'000'000'000'000'000 + i, *e->mutable_playback_start());
		e->mutable_score()->set_random(0.25);
		e->set_scrobble_id("scrobble-" + std::to_string(i));
		e->set_content_type("audio/ogg");
		e->set_player_version("1.0.0");
		e->set_title("A title of some length");
		e->set_flags(0x60);
		e->mutable_rewind_ctx()->set_position(i);
		e->mutable_loudness_info()->set_integrated_track(-9.0f);
		for (int k = 0; k < 3; ++k)
			e->add_playback_events()->mutable_start()->set_id(k);
	}
	timeline.mutable_unscrobbled_entries();
	return timeline;
}

void BM_PackTimeline(benchmark::State &state)
{
	// Built once outside the loop, so only the packing is timed.
	const auto timeline = make_timeline(static_cast<int>(state.range(0)));
	for (auto _ : state) {
		// A new message for each iteration, so the time includes allocating and freeing the packed
		// bytes.
		google::protobuf::Any any;
		benchmark::DoNotOptimize(qarn::qarn_pack_from(any, timeline));
	}
}
BENCHMARK(BM_PackTimeline)->Arg(500);

// Same input and count as BM_PackTimeline but through protobuf's own PackFrom, so the gap between
// the two is what qarn_pack_from adds.
void BM_PackTimelineUnchecked(benchmark::State &state)
{
	const auto timeline = make_timeline(static_cast<int>(state.range(0)));
	for (auto _ : state) {
		google::protobuf::Any any;
		benchmark::DoNotOptimize(any.PackFrom(timeline));
	}
}
BENCHMARK(BM_PackTimelineUnchecked)->Arg(500);

void BM_SerializeDelimited(benchmark::State &state)
{
	const auto timeline = make_timeline(static_cast<int>(state.range(0)));
	for (auto _ : state) {
		// A fresh stream each time keeps the output from piling up across iterations, at the price
		// of timing the growth of its buffer.
		std::ostringstream out;
		benchmark::DoNotOptimize(qarn::qarn_serialize_from(timeline, out));
	}
}
BENCHMARK(BM_SerializeDelimited)->Arg(500);

} // namespace
