// The chain belongs to the playback thread: application-thread calls are
// carried over to it, and the host's audio output is only ever called there.

#include "qarn/playback_interface.h"
#include "tests/qarn/dsp/dsp_fixture.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

using namespace qarn;
using namespace qarn::test;

namespace {

// A playback module with a real playback thread running its own loop.
class threaded_playback final : public qarn_playback_interface {
public:
	threaded_playback() : qarn_playback_interface(MODULE_PLAYBACK, "playback") {}
	~threaded_playback() override { stop(); }

	// Starts the thread and blocks until the loop has been initialised on it, so post_playback_job
	// never meets an uninitialised loop once this returns.
	ret_t qarn_post_init(qarn_application *) override
	{
		std::promise<void> started;
		thread_ = std::thread([this, &started] {
			loop_.init(thread_role::PLAYBACK);
			started.set_value();
			// The loop gets one millisecond at a time so that the flag is read again between
			// slices; stop() posts no job to wake it.
			while (!stopping_.load())
				(void)loop_.run_for(NS_PER_MS);
			loop_.dispose();
		});
		started.get_future().wait();
		// Kept as a copy because a joined std::thread reports the empty id, and the test compares
		// ids after shutdown.
		thread_id = thread_.get_id();
		return {};
	}
	ret_t qarn_shutdown(qarn_application *) override
	{
		stop();
		return {};
	}
	bool is_expecting_playback() override { return true; }
	ret_t check_alive(time_point_ns, duration_ns) override { return {}; }
	int32_t get_current_play_pos() override { return -1; }
	ret_t post_playback_job(select_job job, qarn_ffl ffl) override { return loop_.post(std::move(job), ffl); }
	bool is_playing() override { return true; }
	ret_t set_paused(bool, qarn_ffl) override { return {}; }

	// Runs fn on the playback thread and waits for it.
	void run(std::function<void()> fn)
	{
		std::promise<void> done;
		// A true ret_t means failure. The assertion then leaves run() before the wait, which would
		// otherwise block forever on a job that was never queued.
		ASSERT_FALSE(post_playback_job(
			[&] {
				fn();
				// A fatal assertion inside fn returns from fn alone, so this line is still reached
				// and the caller wakes up.
				done.set_value();
			},
			QARN_FFL));
		done.get_future().wait();
	}

	std::thread::id thread_id;

private:
	// Reached from both qarn_shutdown and the destructor. The second call finds the thread no
	// longer joinable and does nothing; destroying a thread that is still joinable would terminate
	// the process.
	void stop()
	{
		stopping_.store(true);
		if (thread_.joinable())
			thread_.join();
	}

	qarn_select loop_;
	std::thread thread_;
	std::atomic<bool> stopping_{false};
};

ret_t make_threaded_playback(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<threaded_playback>();
	return {};
}

const qarn_module_descriptor threaded_playback_descriptor{"playback", MODULE_PLAYBACK, make_threaded_playback};

// Notes the thread of every call the host output gets.
class thread_noting_audio final : public qarn_audio_interface {
public:
	explicit thread_noting_audio(std::set<std::thread::id> &threads) : threads_(threads) {}
	ret_t flush() override { return note(); }
	int32_t write(const int16_t *, uint32_t count, const qarn_sample_format *, int32_t *buffered, bool) override
	{
		note();
		*buffered = 0;
		// Claims the whole block was taken, with nothing left buffered, so the chain never sees a
		// partial write from this output.
		return static_cast<int32_t>(count);
	}
	void pause(bool) override { note(); }
	void set_volume(int32_t) override { note(); }
	std::vector<audio_output_description> get_available_audio_outputs() override
	{
		note();
		return {{"jack", "Jack", ""}};
	}
	audio_output_description get_audio_output() override
	{
		note();
		return {"jack", "Jack", ""};
	}
	ret_t set_audio_output(const std::string &) override { return note(); }
	ret_t init_output(qarn_application *) override { return note(); }
	ret_t qarn_shutdown() override { return note(); }
	json_ptr status_json() override
	{
		note();
		return json_make_object();
	}
	int32_t configure(const volume_change_fn &) override
	{
		note();
		return 0;
	}

private:
	// Returns success so that overrides with a ret_t can pass it straight on. The lock matters
	// when the rule under test is broken and two threads insert at once.
	ret_t note()
	{
		const std::lock_guard lock(mutex_);
		threads_.insert(std::this_thread::get_id());
		return {};
	}

	std::mutex mutex_;
	std::set<std::thread::id> &threads_;
};

class dsp_thread_test : public dsp_fixture {
protected:
	qarn_module_table table() override
	{
		qarn_module_table t = dsp_table();
		qarn_register(t, threaded_playback_descriptor);
		return t;
	}
	audio_api_factory_t audio_factory() override
	{
		// The output keeps a reference to the fixture's set, so the ids outlive the output and can
		// be checked after shutdown.
		return [this](qarn_application *) { return std::make_unique<thread_noting_audio>(threads); };
	}
	std::set<std::thread::id> threads;
};

} // namespace

TEST_F(dsp_thread_test, ApplicationThreadCallsRunOnThePlaybackThread)
{
	auto *playback = dynamic_cast<threaded_playback *>(app->find<qarn_playback_interface>());
	ASSERT_NE(playback, nullptr);
	const auto pcm = stereo_tone(1000, 1000, 44100, 4410, 0.5);
	const qarn_sample_format format = track_format("a");
	// Setup and the first block run directly on the playback thread, which leaves the later calls
	// as the ones that have to cross threads.
	playback->run([&] {
		ASSERT_FALSE(dsp->setup_nodes([](int32_t) {}));
		fixed_buf<int16_t> block(pcm.data(), pcm.size(), true);
		double buffered_ms = 0;
		EXPECT_EQ(dsp->process(block, &format, buffered_ms), static_cast<int32_t>(pcm.size()));
	});

	// From the application thread, while the playback thread owns the chain.
	EXPECT_EQ(chain_names().size(), 10u);
	// This id comes from thread_noting_audio, so the answer really travelled back from the host
	// output.
	EXPECT_EQ(dsp->get_audio_output().id, "jack");
	EXPECT_EQ(dsp->get_available_audio_outputs().size(), 1u);
	EXPECT_FALSE(dsp->set_audio_output("jack"));
	EXPECT_GT(dsp->buffered_bytes(), 0);
	// The module's shutdown tears the chain down there too.
	quit_and_shut_down(*app);
	// Equality checks both directions: one call from the application thread would add a second id,
	// and an output that was never called would leave the set empty.
	EXPECT_EQ(threads, (std::set<std::thread::id>{playback->thread_id}));
	// The application is inherited, so it would otherwise be destroyed after this class's threads
	// set, which the output still refers to.
	app.reset();
}
