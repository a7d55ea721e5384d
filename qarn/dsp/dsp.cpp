/*
 * Carries decoded 16-bit PCM through a chain of nodes and reshapes that chain when settings
 * change. The module calls the first node, and the work passes along the next pointers that
 * rebuild sets. Events merely raise setup_pending_; the playback thread picks it up in process,
 * setup_nodes or reinit, plans the entries, then updates the nodes in place or rebuilds around
 * those that stay. Volume and pause state are kept here so that they can be sent again after a
 * setup. Calls from other threads go through run_on_chain_thread, which runs them at once or posts
 * a playback job.
 */
#include "qarn/dsp/dsp.h"

#include "qarn/app.h"
#include "qarn/cmd.h"
#include "qarn/config.h"
#include "qarn/dsp/dsp_chain_plan.h"
#include "qarn/dsp/dsp_kernels.h"
#include "qarn/dsp/dsp_node_simple.h"
#include "qarn/dsp/resample.h"
#include "qarn/event.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/log.h"
#include "qarn/playback_interface.h"
#include "qarn/slow_timer.h"
#include "util/json.h"
#include "util/thread_role.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <future>

namespace qarn {
namespace {

ret_t make_dsp(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_dsp>();
	return {};
}

// Configuration keys whose change asks for a new setup; the object settings
// change member by member, so their members count too.
bool is_dsp_setting(const std::string &key)
{
	static constexpr std::string_view keys[] = {
		"dsp", "mono", "crossfade", "volume_eq", "crossfade_length", "modem", "modem_gain",
		"modem_samples_per_symbol", "modem_frame_length", "play_silence", "compress", "eq", "track_gain"};
	// The trailing dot limits the match to members: "eq.gain" counts, while a key like "equal"
	// matches neither list.
	static constexpr std::string_view objects[] = {"dsp.", "compress.", "eq.", "track_gain."};
	return std::ranges::find(keys, key) != std::end(keys) ||
	       std::ranges::any_of(objects, [&](std::string_view prefix) { return key.starts_with(prefix); });
}

// A node that can stay when the chain is rebuilt for the entry.
bool can_keep(const dsp_node &node, const dsp_entry &entry)
{
	if (node.name != entry.name)
		return false;
	// A node that is draining its audio after leaving stays on its way out.
	if (const auto *simple = dynamic_cast<const dsp_node_simple *>(&node); simple != nullptr && simple->is_retiring())
		return false;
	// The output rate is fixed when the resampler is made.
	if (const auto *resample = dynamic_cast<const dsp_resample *>(&node))
		return resample->output_rate() == entry.params.value("output_sample_rate", 0);
	// For the remaining nodes the name is enough, because rebuild hands a kept node its new
	// parameters through update_params.
	return true;
}

} // namespace

const qarn_module_descriptor dsp_module_descriptor{"dsp", MODULE_DSP, make_dsp};

qarn_dsp::qarn_dsp() : qarn_dsp_interface(MODULE_DSP, "dsp") {}

// Every thread has stopped by now; the host's output was closed by the
// teardown of the shutdown, when the playback thread could still run it.
qarn_dsp::~qarn_dsp() = default;

// Looks up the other modules and builds no node: setup_pending_ starts out true, so the chain
// comes with the first setup on the playback thread. A missing playback module is tolerated here
// and reported by run_on_chain_thread once a call needs it.
ret_t qarn_dsp::qarn_init(qarn_application *app)
{
	app_ = app;
	playback_ = app->find<qarn_playback_interface>();
	soundzone_ = app->find<qarn_soundzone_interface>();
	metrics_ = app->find<qarn_metric_collector_interface>();
	if (auto *cmds = app->find<qarn_cmd_interface>())
		cmds->register_command(
			"set_audio_output",
			[this](qarn_cmd_args args, qarn_cmd_done done) {
				std::string id;
				if (ret_t bad = cmd_get_arg(args, 0, "output_id", id)) {
					done(bad);
					return;
				}
				done(set_audio_output(id));
			},
			CMD_ON_PLAYBACK_THREAD | CMD_FROM_PUSHER, qarn_cmd_arg{CMD_ARG_STRING, "output_id"});
	return {};
}

ret_t qarn_dsp::qarn_shutdown(qarn_application *)
{
	// The result is shared with the job because the wait can time out while the job is still
	// queued; a reference to a local would dangle by the time teardown writes to it.
	auto result = std::make_shared<ret_t>();
	if (ret_t r = run_on_chain_thread([this, result] { *result = teardown(); }, QARN_FFL))
		return r;
	return *result;
}

ret_t qarn_dsp::qarn_event_handler(qarn_application *, const qarn_event &event)
{
	switch (event.type) {
	case CONFIG_CHANGED:
		// No node is touched here, only the atomic flag, so this needs no claim on the chain.
		// Several changes before the next block fold into one setup.
		if (is_dsp_setting(event.get_data<qarn_event_config_key>().key_path)) {
			QARN_LOG(LOG_AUDIO, log_severity::INFO).append_cstr("Dsp config changed, scheduling dsp setup");
			setup_pending_.store(true);
		}
		break;
	case L_SESSION_LOADED:
	case CONTENT_PROVIDER_CHANGED:
		setup_pending_.store(true);
		break;
	default:
		break;
	}
	return {};
}

void qarn_dsp::claim_chain_thread()
{
	const std::thread::id me = std::this_thread::get_id();
	// The owner leaves after one atomic load, which matters because process comes through here on
	// every block. Only a change of owner takes the mutex, and that waits for a
	// run_on_chain_thread call still working on the unclaimed chain.
	if (chain_thread_.load(std::memory_order_acquire) == me)
		return;
	const std::lock_guard lock(claim_mutex_);
	chain_thread_.store(me, std::memory_order_release);
}

void qarn_dsp::release_chain_thread()
{
	QARN_ASSERT_PLAYBACK_THREAD();
	const std::lock_guard lock(claim_mutex_);
	// Only the owner can clear the id. Afterwards run_on_chain_thread finds it empty and runs the
	// shutdown on the calling thread, instead of waiting out its timeout on a playback thread that
	// has ended.
	if (chain_thread_.load(std::memory_order_acquire) == std::this_thread::get_id())
		chain_thread_.store(std::thread::id{}, std::memory_order_release);
}

ret_t qarn_dsp::run_on_chain_thread(absl::AnyInvocable<void()> fn, qarn_ffl ffl)
{
	{
		// The lock stays held while fn runs, so a starting playback thread cannot claim the chain
		// halfway through. For the same reason fn must not reach code that takes claim_mutex_
		// again: std::mutex is not recursive.
		const std::lock_guard lock(claim_mutex_);
		const std::thread::id owner = chain_thread_.load(std::memory_order_acquire);
		if (owner == std::thread::id{} || owner == std::this_thread::get_id()) {
			fn();
			return {};
		}
	}
	// The mutex is free again from here on. Waiting with it held could block the playback thread
	// in release_chain_thread, and the job would not get its turn.
	auto *playback = playback_;
	if (playback == nullptr)
		return qarn_make_ret(FAIL_MODULE, ffl, "no playback module to run the dsp chain on");
	auto done = std::make_shared<std::promise<void>>();
	std::future<void> finished = done->get_future();
	if (ret_t r = playback->post_playback_job(
		    [done, fn = std::move(fn)]() mutable {
			    fn();
			    done->set_value();
		    },
		    ffl))
		return r;
	QARN_ASSERT_MAY_BLOCK();
	// A timeout does not cancel the job: fn may still run after this returns. Whatever it writes
	// or reads must therefore outlive the call, which is why the callers capture shared pointers
	// and copies, and why the promise is shared too.
	if (finished.wait_for(std::chrono::nanoseconds(CHAIN_CALL_TIMEOUT)) != std::future_status::ready)
		return qarn_make_ret(FAIL_TIMEOUT, ffl, "the playback thread did not run the dsp call in time");
	return {};
}

int32_t qarn_dsp::process(circ_buf_marked_pull_interface<int16_t> &input, const qarn_sample_format *format,
			  double &time_buffered_ms)
{
	QARN_ASSERT_PLAYBACK_THREAD();
	claim_chain_thread();
	(void)run_pending_setup(); // a failure is logged there; the chain plays on as it is
	// An empty chain takes nothing, so the samples stay in input for the caller to offer again.
	// The warning appears only when there was audio or a marker to handle.
	if (nodes_.empty()) {
		if (input.left_to_marker() > 0 || input.is_on_marker())
			QARN_LOG(LOG_CORVO, log_severity::WARN)
				.append_string(fmt::format(
					"Unable to process dsp {} samples is_on_marker: {}, no dsp chain present",
					input.left_to_marker(), input.is_on_marker() ? 1 : 0));
		return 0;
	}
	const qarn_timer timer(QARN_FFL, NS_PER_SEC, std::string("process"));
	nodes_.front()->start_pass();
	const size_t taken = nodes_.front()->process16(input, format);
	// The count spares each block a walk over the nodes while none is on its way out.
	if (retiring_ > 0)
		prune_retired();
	// Asking the first node covers the chain, as a buffered node adds the time in its own ring to
	// that of the nodes after it.
	time_buffered_ms_ = nodes_.front()->latency_ms();
	time_buffered_ms = time_buffered_ms_;
	// Rings grow with the audio that passes (a longer fade).
	note_buffered_bytes();
	return static_cast<int32_t>(taken);
}

// A buffered node answers from its own marker if it has one and otherwise passes the question on.
// Audio enters at the front, so the first marker met is the newest boundary.
std::optional<dsp_boundary> qarn_dsp::held_boundary() const
{
	QARN_ASSERT_PLAYBACK_THREAD();
	return nodes_.empty() ? std::nullopt : nodes_.front()->boundary_ahead();
}

std::vector<double> qarn_dsp::held_ends_ms() const
{
	QARN_ASSERT_PLAYBACK_THREAD();
	// A buffered node adds its own end before asking the next one, which gives the newest-first
	// order. A ring with 30 ms ahead of its marker and 200 ms held by later nodes adds 230, and
	// the older ends follow.
	std::vector<double> ends;
	if (!nodes_.empty())
		nodes_.front()->ends_ahead(ends);
	return ends;
}

double qarn_dsp::newest_held_ms() const
{
	QARN_ASSERT_PLAYBACK_THREAD();
	return nodes_.empty() ? 0.0 : nodes_.front()->newest_ms();
}

ret_t qarn_dsp::setup_nodes(volume_change_fn volume_changed)
{
	QARN_ASSERT_PLAYBACK_THREAD();
	claim_chain_thread();
	// Stored ahead of the setup because rebuild gives new nodes the address of this member.
	if (volume_changed)
		volume_change_callback_ = std::move(volume_changed);
	return run_pending_setup();
}

ret_t qarn_dsp::run_pending_setup()
{
	// The flag is taken and cleared in one step before the work starts, so a change that arrives
	// during the setup raises it again and gets a setup of its own. A failed setup leaves it down
	// until something asks anew.
	if (!setup_pending_.exchange(false))
		return {};
	const qarn_timer timer(QARN_FFL, NS_PER_SEC, std::string("setup_nodes"));
	if (get_state() != MODULE_INITIALISED) {
		QARN_LOG(LOG_AUDIO, log_severity::WARN).append_cstr("Uninit dsp module");
		return QARN_RET(FAIL_UNINITIALIZED, "Uninit dsp module");
	}
	QARN_LOG(LOG_AUDIO, log_severity::INFO).append_cstr("Running dsp setup");
	ret_t result = setup_chain();
	note_buffered_bytes();
	if (result)
		QARN_LOG(LOG_AUDIO, log_severity::ERROR).append_cstr("dsp setup failed: ").append_ret(result);
	return result;
}

ret_t qarn_dsp::setup_chain()
{
	dsp_chain_plan plan;
	ret_t result = plan_dsp_chain(app_->get_config(), crossfade_length_factor_.load(), plan);
	// With a chain playing, a refusal returns before nodes_ or config_ is touched. Without one,
	// the same plan object is filled a second time from default settings; that works because
	// plan_dsp_chain clears the entries before adding its own.
	if (result) {
		if (!nodes_.empty())
			return ret_chain(result, QARN_RET(FAIL_BAD_DATA, "dsp settings refused, the chain plays on as it was"));
		// Nothing plays yet: the built-in settings are better than silence.
		result = ret_chain(result, QARN_RET(FAIL_BAD_DATA, "dsp settings refused, building the built-in chain"));
		const qarn_config defaults;
		if (ret_t r = plan_dsp_chain(defaults, crossfade_length_factor_.load(), plan))
			return ret_chain(result, std::move(r));
	}
	const bool same_layout = nodes_.size() == plan.entries.size() &&
				 std::ranges::equal(nodes_, plan.entries, [](const auto &node, const dsp_entry &entry) {
					 return node->name == entry.name;
				 });
	if (same_layout) {
		QARN_LOG(LOG_AUDIO, log_severity::INFO)
			.append_cstr("DSP filters all in the same place. Just updating settings");
		for (size_t i = 0; i < nodes_.size(); ++i)
			nodes_[i]->update_params(plan.entries[i].params);
	} else {
		result = ret_chain(result, rebuild(plan));
	}
	config_ = std::move(plan.dsp_value);
	// Nodes made in this setup have not seen earlier volume or pause calls, so the stored values
	// go down the chain again, including any set while there was no chain.
	if (!nodes_.empty()) {
		result = ret_chain(result, nodes_.front()->audio_set_volume(volume_));
		result = ret_chain(result, nodes_.front()->audio_pause(paused_, flags_));
	}
	return result;
}

ret_t qarn_dsp::rebuild(dsp_chain_plan &plan)
{
	if (nodes_.size() != plan.entries.size()) {
		QARN_LOG(LOG_AUDIO, log_severity::INFO)
			.append_cstr("Number of filter changed from ")
			.append_kv({"prev_int", static_cast<int32_t>(nodes_.size())})
			.append_cstr(" to ")
			.append_kv({"new_int", static_cast<int32_t>(plan.entries.size())});
	} else {
		for (size_t i = 0; i < nodes_.size(); ++i)
			if (nodes_[i]->name != plan.entries[i].name) {
				QARN_LOG(LOG_AUDIO, log_severity::WARN)
					.append_cstr("Filter changed from ")
					.append_kv({"prev_name", nodes_[i]->name})
					.append_cstr(" to ")
					.append_kv({"new_name", plan.entries[i].name});
				break;
			}
	}
	QARN_LOG(LOG_AUDIO, log_severity::INFO)
		.append_cstr("DSP filters changed, rebuilding the chain around the nodes that stay");

	// The nodes that stay keep their rings and state, so the audio they
	// hold plays on without a gap and effects carry on where they were.
	std::vector<std::unique_ptr<dsp_node>> old = std::move(nodes_);
	// Moving a node out leaves a null slot in old, so the addresses are noted first. Below, a null
	// slot after a leaving node marks one that stayed, and old_order still tells which.
	std::vector<const dsp_node *> old_order;
	for (const auto &node : old)
		old_order.push_back(node.get());
	nodes_.clear();
	bool fresh = true;
	const dsp_context context{app_, &volume_change_callback_, soundzone_, metrics_};
	for (const dsp_entry &entry : plan.entries) {
		// The search covers all old positions, so a node may change place and still be kept. The
		// null test skips nodes already taken by an earlier entry.
		auto kept = std::ranges::find_if(old, [&](const auto &node) { return node && can_keep(*node, entry); });
		if (kept != old.end()) {
			(*kept)->update_params(entry.params);
			nodes_.push_back(std::move(*kept));
			fresh = false;
			continue;
		}
		QARN_LOG(LOG_AUDIO, log_severity::INFO).append_cstr("Loading DSP kernel ").append_kv({"kernel", entry.name});
		// The lookup is used unchecked: effect names have passed add_effects, and the fixed names
		// written by plan_dsp_chain must be in the kernel table as well.
		nodes_.push_back(find_dsp_kernel(entry.name)->factory(context, entry.params));
		// Mid-track a new node takes the format of what flows into it.
		if (nodes_.size() > 1)
			nodes_.back()->format = nodes_[nodes_.size() - 2]->format;
	}

	// A node that left the layout while holding audio stays, stepped aside,
	// right before the node that followed it, until that audio has played.
	// Only simple nodes can leave: the others are always present.
	for (size_t i = 0; i < old.size(); ++i) {
		auto *simple = dynamic_cast<dsp_node_simple *>(old[i].get());
		// Kept nodes are null here and fail the cast, so they are skipped too. Leaving nodes that
		// are drained stay in old and are destroyed with it on return.
		if (simple == nullptr || simple->drained())
			continue;
		// Suppose echo and filter both leave from between crossfade and mono. Echo looks past
		// filter, whose slot is still filled, and finds mono; filter then goes right before mono
		// as well, so it lands behind echo and the old order holds.
		const dsp_node *follower = nullptr;
		for (size_t j = i + 1; j < old.size() && follower == nullptr; ++j)
			if (old[j] == nullptr)
				follower = old_order[j];
		if (follower == nullptr)
			continue; // nothing after it stayed (the output always does)
		simple->retire();
		nodes_.insert(std::ranges::find_if(nodes_, [&](const auto &node) { return node.get() == follower; }),
			      std::move(old[i]));
	}
	// Counted afresh because nodes retired by an earlier rebuild pass through the loop above
	// again: they are put back if still holding audio and dropped if drained.
	retiring_ = static_cast<size_t>(std::ranges::count_if(nodes_, [](const auto &node) {
		const auto *simple = dynamic_cast<const dsp_node_simple *>(node.get());
		return simple != nullptr && simple->is_retiring();
	}));
	// The links are plain pointers to nodes owned by nodes_, so they are all rewritten after the
	// reordering. They must be complete before audio_init, which is called on the first node
	// alone.
	for (size_t i = 0; i < nodes_.size(); ++i)
		nodes_[i]->next = i + 1 < nodes_.size() ? nodes_[i + 1].get() : nullptr;
	// A chain that kept its output keeps the host's audio interface open.
	return fresh ? nodes_.front()->audio_init(app_) : ret_t{};
}

void qarn_dsp::prune_retired()
{
	for (size_t i = 1; i < nodes_.size();) {
		const auto *simple = dynamic_cast<const dsp_node_simple *>(nodes_[i].get());
		if (simple == nullptr || !simple->is_retiring() || !simple->drained()) {
			++i;
			continue;
		}
		// The predecessor is linked past the node before the erase destroys it. The index stays
		// put, as the following node slides into this slot; starting at 1 ensures that there is a
		// predecessor.
		nodes_[i - 1]->next = nodes_[i]->next;
		nodes_.erase(nodes_.begin() + static_cast<ptrdiff_t>(i));
		--retiring_;
	}
	note_buffered_bytes();
}

ret_t qarn_dsp::teardown()
{
	QARN_LOG(LOG_AUDIO, log_severity::INFO).append_cstr("teardown");
	ret_t result;
	if (!nodes_.empty())
		result = nodes_.front()->audio_shutdown(app_);
	// The nodes go even when audio_shutdown failed. Volume, pause state and flags are left alone,
	// so the next setup_chain can apply them to the new chain.
	nodes_.clear();
	note_buffered_bytes();
	retiring_ = 0;
	config_ = nlohmann::json{};
	// Lets run_pending_setup in reinit, or the next process, build the chain again.
	setup_pending_.store(true);
	return result;
}

ret_t qarn_dsp::audio_flush(bool crossfade)
{
	QARN_ASSERT_PLAYBACK_THREAD();
	claim_chain_thread();
	QARN_LOG(LOG_AUDIO, log_severity::INFO).append_cstr(crossfade ? "crossfade - flush" : "flush");
	ret_t result = nodes_.empty() ? ret_t{} : nodes_.front()->audio_flush(crossfade);
	// A flush clears the rings, which can drain a retiring node at once, so it need not wait for
	// the next block to be removed.
	if (retiring_ > 0)
		prune_retired();
	time_buffered_ms_ = 0.0;
	return result;
}

ret_t qarn_dsp::pause(bool paused, int32_t flags)
{
	QARN_ASSERT_PLAYBACK_THREAD();
	claim_chain_thread();
	QARN_LOG(LOG_AUDIO, log_severity::INFO)
		.append_cstr("pause: ")
		.append_kv({"pause", paused})
		.append_cstr(" flags: ")
		.append_kv({"flags", flags});
	// Remembered even while there is no chain; set_volume does the same, and setup_chain applies
	// both later.
	paused_ = paused;
	flags_ = flags;
	return nodes_.empty() ? ret_t{} : nodes_.front()->audio_pause(paused, flags);
}

ret_t qarn_dsp::set_volume(int32_t volume)
{
	QARN_ASSERT_PLAYBACK_THREAD();
	claim_chain_thread();
	QARN_LOG(LOG_AUDIO, log_severity::INFO).append_cstr("volume: ").append_kv({"volume", volume});
	volume_ = volume;
	return nodes_.empty() ? ret_t{} : nodes_.front()->audio_set_volume(volume);
}

ret_t qarn_dsp::reinit()
{
	QARN_ASSERT_PLAYBACK_THREAD();
	claim_chain_thread();
	QARN_LOG(LOG_AUDIO, log_severity::INFO).append_cstr("reinit");
	// When the teardown fails the new setup is not tried here, but the flag it raised is still up,
	// so the next process builds the chain.
	if (ret_t r = teardown())
		return r;
	return run_pending_setup();
}

std::vector<audio_output_description> qarn_dsp::get_available_audio_outputs()
{
	auto outputs = std::make_shared<std::vector<audio_output_description>>();
	const ret_t r = run_on_chain_thread(
		[this, outputs] {
			if (!nodes_.empty())
				*outputs = nodes_.front()->get_available_audio_outputs();
		},
		QARN_FFL);
	QARN_LOG_FAILURE(r, LOG_AUDIO, log_severity::WARN);
	// After a failure the shared vector is not read, since a job that timed out may still be
	// writing to it; the caller gets a separate empty one.
	return r ? std::vector<audio_output_description>{} : *outputs;
}

audio_output_description qarn_dsp::get_audio_output()
{
	auto output = std::make_shared<audio_output_description>();
	const ret_t r = run_on_chain_thread(
		[this, output] {
			if (!nodes_.empty())
				*output = nodes_.front()->get_audio_output();
		},
		QARN_FFL);
	QARN_LOG_FAILURE(r, LOG_AUDIO, log_severity::WARN);
	return r ? audio_output_description{} : *output;
}

ret_t qarn_dsp::set_audio_output(const std::string &id)
{
	auto result = std::make_shared<ret_t>();
	if (ret_t r = run_on_chain_thread(
		    [this, result, id] {
			    // The id is captured by value, as a late job can outlive the caller's string.
			    if (!nodes_.empty())
				    *result = nodes_.front()->set_audio_output(id);
		    },
		    QARN_FFL))
		return r;
	return *result;
}

void qarn_dsp::note_buffered_bytes()
{
	// latency_samples sums ring capacities, not their fill, and a ring sample is a 4-byte int32_t:
	// 48000 samples give 192000 bytes. Relaxed order is enough because the number guards no other
	// data.
	buffered_bytes_.store(nodes_.empty() ? 0 : static_cast<int32_t>(4 * nodes_.front()->latency_samples()),
			      std::memory_order_relaxed);
}

// Walks nodes_ and asks each node, so it must run on the chain's thread. The time is cut to whole
// milliseconds: 12.9 becomes 12.
nlohmann::json qarn_dsp::chain_json() const
{
	nlohmann::json nodes = nlohmann::json::array();
	for (const auto &node : nodes_)
		nodes.push_back(node->to_json());
	return {{"config", config_},
		{"time_buffered_ms", static_cast<int64_t>(time_buffered_ms_)},
		{"nodes", std::move(nodes)}};
}

json_ptr qarn_dsp::get_json()
{
	auto view = std::make_shared<nlohmann::json>();
	if (ret_t r = run_on_chain_thread([this, view] { *view = chain_json(); }, QARN_FFL)) {
		json_ptr out = json_make_object();
		json_add_string(out.get(), "error", ret_to_string(r));
		return out;
	}
	// The conversion happens on the calling thread, so the playback thread only spends time on
	// collecting the values. An exception from it turns into an object with an "error" member, the
	// same form as a failed call.
	try {
		return nlohmann_to_json_c(*view);
	} catch (const nlohmann::json::exception &e) {
		json_ptr out = json_make_object();
		json_add_string(out.get(), "error", e.what());
		return out;
	}
}

} // namespace qarn
