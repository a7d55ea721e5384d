#pragma once

// The collection registry with its queue collection over a track database
// and scheduler the test steers, and a track fetcher whose batches the test
// completes by hand.

#include "qarn/collection_db/collection_db.h"
#include "qarn/collection_db/queue_collection.h"
#include "qarn/event.h"
#include "qarn/util/promise.h"
#include "tests/qarn/collection_db/collection_peers_of.h"
#include "tests/qarn/fake_soundzone.h"
#include "tests/qarn/task_fixture.h"
#include "tests/qarn/timeline/pick_fakes.h"

#include <memory>
#include <string>
#include <vector>

namespace qarn::test {

inline ret_t make_pick_scheduler(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<pick_scheduler>();
	return {};
}

inline const qarn_module_descriptor pick_scheduler_descriptor{"scheduler", MODULE_SCHEDULER, make_pick_scheduler};

// One batch as the fetcher was asked for it; the step stays pending until
// the test completes it.
struct fetch_batch {
	std::vector<std::string> ids;
	qarn_promise *step = nullptr;
};

class held_fetcher final : public qarn_fetch_track_interface {
public:
	held_fetcher(std::vector<fetch_batch> *batches, std::vector<std::string> ids, ret_t start_result)
		: batches_(batches), ids_(std::move(ids)), start_result_(std::move(start_result))
	{
	}
	ret_t start_fetch(qarn_promise *promise, time_point_ns) override
	{
		if (start_result_)
			return start_result_;
		batches_->push_back({ids_, new qarn_promise_child(promise, QARN_FFL)});
		return {};
	}

private:
	std::vector<fetch_batch> *batches_;
	std::vector<std::string> ids_;
	ret_t start_result_;
};

class queue_fixture : public task_fixture {
protected:
	qarn_module_table module_table() override
	{
		qarn_module_table table = framework_table();
		qarn_register(table, memory_track_db_descriptor);
		qarn_register(table, pick_scheduler_descriptor);
		qarn_register(table, fake_soundzone_descriptor);
		qarn_register(table, collection_db_module_descriptor);
		return table;
	}
	void prepare(qarn_application &a) override
	{
		task_fixture::prepare(a);
		track_db = a.find<memory_track_db>();
		scheduler = a.find<pick_scheduler>();
		db = a.find<qarn_collection_db>();
		queue = db->get_queue_collection();
		queue->set_fetcher_factory([this](const collection_peers &, std::vector<std::string> ids) {
			++fetchers_made;
			return std::make_shared<held_fetcher>(&batches, std::move(ids), start_result);
		});
		a.add_event_listener("failed_tracks", [this](const qarn_event &event) {
			if (event.type == PLAYBACK_FAILED_TRACK)
				failed.push_back(event.get_data<qarn_event_failed_track>());
			return ret_t{};
		});
	}
	void SetUp() override
	{
		task_fixture::SetUp();
		// The fixture took the tasks out; the queue's comes back as at start.
		ASSERT_FALSE(queue->init(collection_peers_of(app.get())));
		drain();
	}

	void TearDown() override
	{
		// A run still waiting for its fetch would hold up the shutdown.
		while (app && !batches.empty())
			complete_batch(QARN_RET(FAIL_CANCEL, "test over"));
		task_fixture::TearDown();
	}

	// Runs the metadata task once, as its timer would.
	void run_task()
	{
		auto task = tm->get_concrete_task(qarn_queue_collection::TASK_NAME);
		ASSERT_TRUE(task);
		run_due(*task);
		drain();
	}
	// Completes the oldest open batch with the result, after the track
	// database has learnt the tracks named.
	void complete_batch(ret_t result, const std::vector<std::string> &delivered = {})
	{
		ASSERT_FALSE(batches.empty());
		for (const std::string &id : delivered)
			track_db->add(id);
		fetch_batch batch = batches.front();
		batches.erase(batches.begin());
		batch.step->resolve(result);
		drain();
	}

	// Known tracks with their full records.
	void known(const std::vector<std::string> &ids)
	{
		for (const std::string &id : ids)
			track_db->add(id);
	}
	std::vector<std::string> queued_ids() const
	{
		std::vector<std::string> out;
		for (const auto &t : queue->get_tracks())
			out.emplace_back(t.track_id.view());
		return out;
	}

	memory_track_db *track_db = nullptr;
	pick_scheduler *scheduler = nullptr;
	qarn_collection_db *db = nullptr;
	std::shared_ptr<qarn_queue_collection> queue;
	std::vector<fetch_batch> batches;
	ret_t start_result;
	int fetchers_made = 0;
	std::vector<qarn_event_failed_track> failed;
};

} // namespace qarn::test
