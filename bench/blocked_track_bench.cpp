// The playability check asks the blocked set about every candidate track of
// a pick: the cost of one question against sets of zone sizes, for a track
// that is blocked (the last entry) and one that is not; and the cost of
// restoring such a set from the session file.
#include "proto-util/pack.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/blocked_track/blocked_track.h"

#include <benchmark/benchmark.h>
#include <google/protobuf/any.pb.h>

#include <string>

namespace {

std::string track_name(int64_t i)
{
	return "5f3c9a7e-0b1d-4c3e-9f7a-" + std::to_string(100000000000 + i);
}

google::protobuf::Any stored_set(int64_t size)
{
	qarn::blocked_track_module_data data;
	for (int64_t i = 0; i < size; ++i) {
		auto *e = data.add_entries();
		e->set_track_id(track_name(i));
		e->set_flags(qarn::ENTRY_BLOCKED);
		e->set_play_from("channel-0123456789abcdef");
		e->add_reasons("too loud");
	}
	google::protobuf::Any any;
	(void)qarn::qarn_pack_from(any, data);
	return any;
}

void BM_IsBlocked(benchmark::State &state)
{
	qarn::qarn_blocked_track blocked;
	(void)blocked.unpack_data(stored_set(state.range(0)));
	const qarn::qarn_track_id hit(track_name(state.range(0) - 1));
	const qarn::qarn_track_id miss("not-blocked-track");
	for (auto _ : state) {
		benchmark::DoNotOptimize(blocked.is_blocked(hit));
		benchmark::DoNotOptimize(blocked.is_blocked(miss));
	}
}
BENCHMARK(BM_IsBlocked)->Arg(10)->Arg(1000)->Arg(10000);

void BM_RestoreSet(benchmark::State &state)
{
	const google::protobuf::Any any = stored_set(state.range(0));
	for (auto _ : state) {
		qarn::qarn_blocked_track blocked;
		benchmark::DoNotOptimize(blocked.unpack_data(any));
	}
}
BENCHMARK(BM_RestoreSet)->Arg(1000)->Arg(3000)->Arg(10000);

} // namespace
