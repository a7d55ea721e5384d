/*
 * Checks how the playback module takes a prepared entry from the planner, asks the engine to
 * download it and hands the outcome back. A fake planner offers one entry and writes down each
 * outcome as text, while a listener notes the start events. An entry moves from prepared to
 * current when it is taken, so an empty prepared slot shows that the module took it. Outcomes go
 * through the application loop, so a test has to drain the loop before it reads them.
 */
#include "qarn/event.h"
#include "qarn/prefetch/prefetch_interface.h"
#include "tests/qarn/playback/playback_fixture.h"

#include <mutex>

namespace qarn::test {
namespace {

// The planner as the playback module sees it: one prepared entry to take,
// and a record of the outcomes handed back, with the thread they came on.
class fake_prefetch final : public qarn_prefetch_interface {
public:
	fake_prefetch() : qarn_prefetch_interface(MODULE_PREFETCH, "prefetch") {}

	// Gives out the prepared entry if there is one and none is current. A taken entry blocks the
	// next until done() or clear_current_entry() empties the slot.
	bool try_get_next_track(time_point_ns) override
	{
		// The playback side takes entries while outcomes come in on the application loop, so each
		// method that touches the entries holds this mutex.
		const std::lock_guard lock(mutex);
		if (!current.empty() || next.empty())
			return false;
		current = next;
		// Emptying the prepared slot is what the tests look at to tell a taken entry from a
		// refused one.
		next.clear();
		return true;
	}
	qarn_prefetch_entry get_current_entry() override
	{
		const std::lock_guard lock(mutex);
		return current;
	}
	ret_t done(const qarn_track_id &track_id, const prefetch_outcome &outcome) override
	{
		const std::lock_guard lock(mutex);
		// Track, code name and size joined with blanks, for example "p T_OK 4096", so that one
		// string comparison covers the whole outcome.
		outcomes.push_back(std::string(track_id.view()) + " " + std::string(ret_code_name(ret_code(outcome.result))) + " " +
				   std::to_string(outcome.total_size));
		current.clear();
		return {};
	}
	void clear_current_entry() override
	{
		const std::lock_guard lock(mutex);
		current.clear();
	}
	time_point_ns get_last_time_completed() override { return 0; }
	int64_t update_cache_rotation_allotment() override { return 0; }

	std::mutex mutex;
	qarn_prefetch_entry next;
	qarn_prefetch_entry current;
	std::vector<std::string> outcomes;
};

inline const qarn_module_descriptor fake_prefetch_descriptor{
	"prefetch", MODULE_PREFETCH, [](qarn_application *, std::unique_ptr<qarn_module_instance> &module) {
		module = std::make_unique<fake_prefetch>();
		return ret_t{};
	}};

class playback_prefetch_test : public playback_fixture {
protected:
	qarn_module_table module_table() override
	{
		qarn_module_table modules = table();
		qarn_register(modules, fake_prefetch_descriptor);
		return modules;
	}

	// A running engine and one prepared entry of the track.
	void start_with_entry(const std::string &track, bitrate_t bitrate)
	{
		start();
		tick(2);
		ASSERT_NE(playback->get_engine(), nullptr);
		prefetch = app->find<fake_prefetch>();
		// Filled in after the first ticks, so the entry is still untouched when the test itself
		// brings on the start.
		prefetch->next.track_id = qarn_track_id(track);
		prefetch->next.bitrate = bitrate;
		app->add_event_listener("started", [this](const qarn_event &event) {
			if (event.type == L_PREFETCH_DID_START)
				started.push_back(std::get<qarn_event_track>(event.data).track_id);
			return ret_t{};
		});
	}

	fake_prefetch *prefetch = nullptr;
	std::vector<std::string> started;
};

TEST_F(playback_prefetch_test, DownloadStartsOnlyWhenTheEngineMayTakeIt)
{
	// The conditions of one start and what is expected of it. Requested means that the engine was
	// asked, taken that the planner's entry was used up; a busy engine shows that a failed request
	// still uses up the entry.
	struct row {
		const char *name;
		bool paired;
		bool zone_changed_provider;
		bitrate_t bitrate;
		ret_code_t engine_code;
		bool requested;
		bool taken;
		const char *outcome; // what reaches the planner after the loop ran
	};
	const row rows[] = {
		{"ready", true, false, bitrate_t::HIGH, T_OK, true, true, ""},
		{"no bitrate configured", true, false, bitrate_t::NA, T_OK, true, true, ""},
		{"not paired", false, false, bitrate_t::HIGH, T_OK, false, false, ""},
		{"other provider in the zone", true, true, bitrate_t::HIGH, T_OK, false, false, ""},
		{"engine busy", true, false, bitrate_t::LOW, FAIL_BUSY, true, true, "p FAIL_BUSY -1"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		start_with_entry("p", r.bitrate);
		app->find<fake_auth>()->paired.store(r.paired);
		if (r.zone_changed_provider) {
			// The zone changes first and the event follows, so the module finds the new provider
			// when it handles the event. The running engine still belongs to the old one, and the
			// download is held back.
			app->find<fake_soundzone>()->content_provider = static_cast<int32_t>(content_provider_id::MOCK);
			ASSERT_FALSE(playback->qarn_event_handler(app.get(), {CONTENT_PROVIDER_CHANGED, qarn_now(),
										QARN_FFL, {}}));
		}
		script().prefetch_code = r.engine_code;

		playback->start_prefetch(qarn_now());
		EXPECT_TRUE(prefetch->outcomes.empty()) << "outcomes go through the application loop";
		drain();

		ASSERT_EQ(script().prefetch_requests.size(), r.requested ? 1u : 0u);
		if (r.requested) {
			const engine_queue_entry &asked = script().prefetch_requests.front();
			EXPECT_EQ(std::string(asked.track_id.view()), "p");
			EXPECT_EQ(asked.content_provider, content_provider_id::KELVANE);
			// An entry without a bitrate is asked for at NORMAL; a bitrate that is set goes
			// through unchanged.
			EXPECT_EQ(asked.bitrate, r.bitrate == bitrate_t::NA ? bitrate_t::NORMAL : r.bitrate);
			EXPECT_EQ(started, std::vector<std::string>{"p"});
		}
		EXPECT_EQ(prefetch->next.empty(), r.taken) << "a refused start leaves the entry prepared";
		// A download that started well has no outcome yet. A refusal by the engine is reported at
		// once, with -1 for the size.
		EXPECT_EQ(prefetch->outcomes, r.outcome[0] ? std::vector<std::string>{r.outcome}
							    : std::vector<std::string>{});
		stop();
		// This list belongs to the test and outlives the application, so it is emptied by hand
		// before the next row.
		started.clear();
	}
}

TEST_F(playback_prefetch_test, TickStartsTheDownloadAndTheEngineOutcomeReachesThePlanner)
{
	start_with_entry("p", bitrate_t::HIGH);
	// Asks for a pass of the loop's work; the ticks so far ran before there was an entry to take.
	playback->wake();
	tick();
	ASSERT_EQ(script().prefetch_requests.size(), 1u);

	// The empty first member is a null result and so a success, and 4096 is the size that has to
	// reach the planner.
	ASSERT_FALSE(script().callbacks->prefetch_on_done(qarn_track_id("p"), {{}, 4096, {}}));
	EXPECT_TRUE(prefetch->outcomes.empty());
	drain();
	EXPECT_EQ(prefetch->outcomes, std::vector<std::string>{"p T_OK 4096"});
}

} // namespace
} // namespace qarn::test
