#include "tools/render/render_player.h"

#include "qarn/app.h"
#include "qarn/collection_db/collection_db.h"
#include "qarn/config.h"
#include "qarn/diskcache/diskcache_interface.h"
#include "qarn/event.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log/log_tags.h"
#include "qarn/playback_interface.h"
#include "qarn/playback_event/playback_event.h"
#include "qarn/registry/module_registry.h"
#include "qarn/timeline/entry_decorator.h"
#include "qarn/track/play_order.h"
#include "qarn/timeline/scheduler_interface.h"
#include "qarn/track/track.h"
#include "qarn/track_db/track_db_interface.h"
#include "tools/render/render_audio.h"
#include "tools/render/render_cache.h"
#include "tools/render/render_clock.h"
#include "tools/render/render_seed.h"
#include "tools/render/render_zone.h"
#include "util/clock_advance.h"
#include "util/json.h"


#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

namespace qarn::render {

namespace {

constexpr duration_ns LOOP_STEP = 10 * NS_PER_MS;
// Real time the application loop waits for a handler before the host looks
// at the player again; the player moves the clock meanwhile. Short while
// the host is moving a stalled clock itself.
constexpr duration_ns HOST_WAIT = 20 * NS_PER_MS;
constexpr duration_ns STALLED_WAIT = 200 * NS_PER_US;
// Time a run may take beyond its tracks' length before it is given up:
// something that never starts playing must not hang the host.
constexpr duration_ns START_ALLOWANCE = 60 * NS_PER_SEC;

class scratch_cache {
public:
	ret_t make()
	{
		std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-render-XXXXXX").string();
		if (::mkdtemp(pattern.data()) == nullptr)
			return QARN_RET(FAIL_SYSTEM_ERROR, "Cannot make a temporary cache directory");
		path_ = pattern;
		return {};
	}
	~scratch_cache()
	{
		std::error_code ec;
		if (!path_.empty())
			std::filesystem::remove_all(path_, ec);
	}
	const std::string &path() const noexcept { return path_; }

private:
	std::string path_;
};

// The back end's loudness of each track, given to every entry the scheduler
// makes.
class loudness_decorator final : public qarn_timeline_entry_decorator {
public:
	explicit loudness_decorator(std::map<std::string, loudness_info> by_id) : by_id_(std::move(by_id)) {}
	void decorate_entry(qarn_timeline_entry &entry) const override
	{
		if (auto it = by_id_.find(std::string(entry.track_id.view())); it != by_id_.end())
			entry.loudness = it->second;
	}

private:
	std::map<std::string, loudness_info> by_id_;
};

// KEY may be a dotted path; VALUE is JSON when it parses, else text, and
// always text for a setting that holds one. A value the configuration
// cannot take is refused with the reason.
ret_t apply_setting(qarn_config &config, const std::string &key, const std::string &value)
{
	std::vector<std::string> parts;
	for (size_t at = 0;;) {
		const size_t dot = key.find('.', at);
		parts.push_back(key.substr(at, dot - at));
		if (dot == std::string::npos)
			break;
		at = dot + 1;
	}
	std::vector<const char *> keys;
	for (const std::string &part : parts)
		keys.push_back(part.c_str());
	keys.push_back(nullptr);
	json_ptr parsed = json_parse_string(value);
	if (!parsed || (config.get_default_type_at(keys.data()) == json_type_string &&
			!json_object_is_type(parsed.get(), json_type_string)))
		parsed = json_ptr{json_object_new_string(value.c_str())};
	return config.set_checked(config_level::RUNTIME, std::move(parsed), keys.data());
}

// A throwaway cache's key: from the system's random source, never kept.
std::string random_secret()
{
	std::random_device random;
	std::string out;
	for (int i = 0; i < 4; ++i)
		out += fmt::format("{:08x}", random());
	return out;
}

std::string failed_reason()
{
	return transition_reason_name(static_cast<int32_t>(TransitionReason::ErrorPlayback));
}

// The player's modules the host works with, taken once the player has
// started; any may be missing.
struct render_peers {
	qarn_track_db_interface *track_db = nullptr;
	qarn_collection_db_interface *collections = nullptr;
	qarn_scheduler_interface *scheduler = nullptr;
	qarn_diskcache_interface *diskcache = nullptr;
	render_zone *zone = nullptr;
};

// What the played entries did, as the player's events tell it.
class render_run {
public:
	render_run(const render_options &options, const std::vector<track_file> &tracks)
		: options_(options), tracks_(tracks)
	{
	}

	ret_t run(std::vector<played_entry> &report);

private:
	// The cache directory (a scratch one unless kept) and its vendor secret.
	ret_t choose_cache(scratch_cache &scratch, std::string &cache_dir, std::string &secret) const;
	ret_t start_app(const std::string &cache_dir, const std::string &secret);
	// Runs the player until every track has played, a failure or the
	// deadline.
	ret_t drive();
	// Lets the player's threads end on their own timers and shuts it down.
	void wind_down();
	// Application loop: the tracks, the collection and the cache.
	ret_t set_up_player();
	void on_event(const qarn_event &event);
	size_t entries_ended() const;
	std::vector<std::string> track_ids() const;
	// Every track has ended and what the player holds of them has reached
	// the device: the device has seen the next round begin.
	bool played_out() const;
	std::vector<played_entry> make_report(uint64_t &keep_frames);

	const render_options &options_;
	const std::vector<track_file> &tracks_;
	wav_writer wav_;
	std::shared_ptr<render_output> output_ = std::make_shared<render_output>(wav_);
	std::unique_ptr<qarn_application> app_;
	std::unique_ptr<render_clock> clock_;
	render_peers peers_;
	render_cache cache_;
	ret_t setup_failure_;
	bool started_ = false;
	bool set_up_ = false;
	std::vector<entry_outcome> outcomes_;
};

ret_t render_run::start_app(const std::string &cache_dir, const std::string &secret)
{
	qarn_application_setup setup;
	register_modules(setup.modules);
	// The render host plays under its fixed zone in place of the built-in one.
	qarn_unregister(setup.modules, render_zone_descriptor);
	qarn_register(setup.modules, render_zone_descriptor);
	// The host's stand-in takes the slot of the real authentication module.
	qarn_unregister(setup.modules, render_auth_descriptor);
	qarn_register(setup.modules, render_auth_descriptor);
	setup.audio_api_factory = render_audio_factory(output_);
	setup.runtime_info = {"vantrel-render", ""};
	app_ = new_application(setup);
	qarn_config &config = app_->get_config();
	config.set_string(config_level::ARGUMENT, cache_dir, "diskcache_dir", nullptr);
	config.set_int(config_level::ARGUMENT, 0, "shutdown_wait_time_ms", nullptr);
	// Every render starts at the collection's first track: no play position
	// of an earlier run is taken over; the cache and the track database are.
	config.set_bool(config_level::ARGUMENT, true, "fresh_session", nullptr);
	config.set_string(config_level::ARGUMENT, secret, "vendor_secret", nullptr);
	// The player's records stay off the console unless a setting asks for
	// them: one write for all the tags, as each write merges every level.
	json_ptr quiet = json_make_object();
	for (const auto &[tag, name] : log_tags().entries)
		json_object_object_add(quiet.get(), name.c_str(), json_object_new_string("no_severity"));
	config.set_value(config_level::RUNTIME, std::move(quiet), "logfilter", "console", nullptr);
	for (const auto &[key, value] : options_.settings)
		if (ret_t r = apply_setting(config, key, value))
			return r;
	app_->add_event_listener("render", [this](const qarn_event &event) {
		on_event(event);
		return ret_t{};
	});
	// From here the modules may be up, and only a shutdown takes them down.
	started_ = true;
	if (ret_t r = app_->start())
		return r;
	clock_ = std::make_unique<render_clock>(*output_);
	// Each track that reaches the device wakes the host before the clock
	// moves on: the job is work of the moment.
	output_->on_boundary([this] { (void)app_->post([] { return ret_t{}; }, QARN_FFL); });
	clock_->hold();
	// A playback thread that was idle may be waiting out a longer tick
	// armed before the hold: it ticks now, and from here a tick at a time,
	// each of which the clock waits for before it moves.
	if (auto *playback = app_->find<qarn_playback_interface>())
		playback->request_timeline_sync();
	peers_ = {app_->find<qarn_track_db_interface>(), app_->find<qarn_collection_db_interface>(),
		  app_->find<qarn_scheduler_interface>(), app_->find<qarn_diskcache_interface>(),
		  app_->find<render_zone>()};
	return cache_.init(*app_, peers_.diskcache, secret, RENDER_DEVICE_ID);
}

ret_t render_run::set_up_player()
{
	if (peers_.track_db == nullptr || peers_.collections == nullptr || peers_.scheduler == nullptr)
		return QARN_RET(FAIL_MODULE, "The player lacks its track database, collections or scheduler");
	if (ret_t r = seed_render_tracks(*app_, *peers_.track_db, tracks_))
		return r;
	std::map<std::string, loudness_info> loudness;
	for (const track_file &t : tracks_)
		loudness[t.id] = loudness_of(t);
	peers_.scheduler->set_entry_decorator(std::make_unique<loudness_decorator>(std::move(loudness)));
	if (ret_t r = seed_render_collection(*peers_.collections, tracks_, {"vantrel-render", "render", options_.shuffle}))
		return r;
	if (options_.offline)
		return cache_.check_present(tracks_);
	return cache_.start_writing(tracks_);
}

void render_run::on_event(const qarn_event &event)
{
	switch (event.type) {
	case TRACK_STARTED:
		outcomes_.push_back({event.get_data<qarn_event_track_started>().track_id});
		break;
	case TRACK_STOPPED: {
		const std::string &id = event.get_data<qarn_event_track_stopped>().track_id;
		for (entry_outcome &o : outcomes_)
			if (o.track_id == id && !o.stopped && !o.failed) {
				o.stopped = true;
				break;
			}
		break;
	}
	case PLAYBACK_FAILED_TRACK: {
		const std::string &id = event.get_data<qarn_event_failed_track>().track_id;
		auto it = std::find_if(outcomes_.begin(), outcomes_.end(),
				       [&](const entry_outcome &o) { return o.track_id == id && !o.stopped && !o.failed; });
		if (it == outcomes_.end())
			it = outcomes_.insert(outcomes_.end(), {id});
		it->failed = true;
		break;
	}
	default:
		break;
	}
}

size_t render_run::entries_ended() const
{
	return static_cast<size_t>(std::count_if(outcomes_.begin(), outcomes_.end(),
						 [](const entry_outcome &o) { return o.stopped || o.failed; }));
}

std::vector<std::string> render_run::track_ids() const
{
	std::vector<std::string> ids;
	for (const track_file &t : tracks_)
		ids.push_back(t.id);
	return ids;
}

bool render_run::played_out() const
{
	if (entries_ended() < tracks_.size())
		return false;
	const auto first_round = outcomes_.begin() + static_cast<std::ptrdiff_t>(tracks_.size());
	const auto played =
		static_cast<size_t>(std::count_if(outcomes_.begin(), first_round, [](const entry_outcome &o) { return !o.failed; }));
	return played == 0 || output_->segments().size() > played;
}

std::vector<played_entry> render_run::make_report(uint64_t &keep_frames)
{
	const std::vector<audio_segment> segments = output_->segments();
	keep_frames = output_->frames();
	std::vector<played_entry> out;
	// Where each entry's boundary reached the device; a crossfade lets an
	// entry be heard before it, and the entry before it until it.
	std::vector<uint64_t> boundaries;
	size_t segment = 0;
	for (const entry_outcome &o : outcomes_) {
		if (out.size() == tracks_.size())
			break;
		played_entry e;
		e.track_id = o.track_id;
		uint64_t boundary = 0;
		if (o.failed) {
			// A failed entry plays nothing: it lies where the next one begins.
			const uint64_t at = segment < segments.size() ? segments[segment].start_frame : keep_frames;
			e.start_frame = e.end_frame = boundary = at;
			e.stop_reason = failed_reason();
		} else {
			if (segment < segments.size() && segments[segment].track_id == o.track_id) {
				boundary = segments[segment].start_frame;
				e.start_frame = boundary - segments[segment].fade_in_frames;
				e.gain = segments[segment].gain;
				++segment;
			}
			e.stop_reason = transition_reason_name(
				static_cast<int32_t>(o.stopped ? TransitionReason::OK : TransitionReason::Unknown));
		}
		out.push_back(e);
		boundaries.push_back(boundary);
	}
	// The output ends where the collection would begin its next round; an
	// entry that played ends where the next one that played has taken over.
	if (segment < segments.size())
		keep_frames = segments[segment].start_frame;
	uint64_t next_boundary = keep_frames;
	for (size_t i = out.size(); i-- > 0;) {
		played_entry &e = out[i];
		if (e.end_frame == 0 && e.stop_reason != failed_reason()) {
			e.end_frame = next_boundary;
			next_boundary = boundaries[i];
		}
	}
	return out;
}

ret_t render_run::choose_cache(scratch_cache &scratch, std::string &cache_dir, std::string &secret) const
{
	cache_dir = options_.cache_dir;
	if (cache_dir.empty()) {
		if (options_.offline)
			return QARN_RET(FAIL_PARAM, "--offline plays from an earlier run's cache: give it with --cache DIR");
		if (ret_t r = scratch.make())
			return r;
		cache_dir = scratch.path();
	}
	const char *secret_env = std::getenv(SECRET_VARIABLE);
	secret = secret_env != nullptr ? secret_env : "";
	if (secret.empty()) {
		if (!options_.cache_dir.empty())
			return QARN_RET(FAIL_PARAM, "A kept cache needs its vendor secret in %s", SECRET_VARIABLE);
		secret = random_secret();
	}
	return {};
}

ret_t render_run::run(std::vector<played_entry> &report)
{
	if (ret_t r = wav_.open(options_.output))
		return r;
	scratch_cache scratch;
	std::string cache_dir;
	std::string secret;
	if (ret_t r = choose_cache(scratch, cache_dir, secret))
		return r;

	if (ret_t r = start_app(cache_dir, secret)) {
		if (clock_)
			clock_->release();
		// A setting refused before the start leaves nothing to shut down.
		if (started_)
			app_->shutdown_modules();
		return r;
	}
	ret_t posted = app_->post(
		[this]() -> ret_t {
			setup_failure_ = set_up_player();
			set_up_ = true;
			return setup_failure_;
		},
		QARN_FFL);
	ret_t result = posted ? std::move(posted) : drive();
	wind_down();

	uint64_t keep_frames = 0;
	report = make_report(keep_frames);
	const int32_t rate = app_->get_config().get_int("output_sample_rate", nullptr, 44100);
	ret_t finished = wav_.finish(2, rate, keep_frames);
	return result ? result : finished;
}

ret_t render_run::drive()
{
	render_zone *zone = peers_.zone;
	duration_ns total = 0;
	for (const track_file &t : tracks_)
		total += t.duration;
	const time_point_ns deadline = steady_now() + total + START_ALLOWANCE;
	ret_t result;
	bool live = false;
	bool stalled = false;
	while (!result && app_->loop_iteration(qarn_now(), stalled ? STALLED_WAIT : HOST_WAIT)) {
		// The host's own look at the player is work of the moment too: the
		// clock stands still until it is done.
		const held_clock_work looking;
		stalled = clock_->check_stall();
		if (set_up_ && setup_failure_)
			return setup_failure_;
		if (set_up_ && (options_.offline || cache_.done()) && zone != nullptr) {
			if (ret_t cached = cache_.result())
				return cached;
			if (!live) {
				// What the zone module announces when its location and
				// channel arrive.
				zone->go_live();
				live = true;
				for (t_event type : {LOCATION_UPDATED, PLAYBACK_SOURCE_CHANGED})
					result = ret_chain_move(std::move(result), app_->fire_event_synchronously(
											   qarn_event{type, qarn_now(), QARN_FFL, {}}));
			}
		}
		if (played_out())
			break;
		if (ret_t failed = output_->failure())
			return failed;
		if (steady_now() > deadline)
			return QARN_RET(FAIL_TIMEOUT, "%zu of %zu tracks played before the time ran out",
					tracks_played(outcomes_, track_ids()), tracks_.size());
	}
	return result;
}

void render_run::wind_down()
{
	// The player winds down in real time: its threads end on their own
	// timers, which held clocks would never let expire.
	clock_->release();
	if (clock_->forced_moves() > 0)
		std::fprintf(stderr, "vantrel-render: the player stayed busy too long %lld times; this render may differ\n",
			     static_cast<long long>(clock_->forced_moves()));
	app_->get_session()->request_quit("render complete", QARN_FFL);
	while (app_->loop_iteration(qarn_now(), LOOP_STEP)) {
	}
	app_->shutdown_modules();
}

} // namespace

ret_t render(const render_options &options, const std::vector<track_file> &tracks, std::vector<played_entry> &report)
{
	render_run run(options, tracks);
	return run.run(report);
}

} // namespace qarn::render
