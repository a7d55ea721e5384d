#include "vantrelapi/engine_thread.h"

#include "corvo-state/playback_service.h"
#include "corvo-state/sequencing_service.h"
#include "corvo-state/session_service.h"
#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/development_backend.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/trouble_interface.h"
#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"
#include "qarn/playback_interface.h"
#include "qarn/registry/module_registry.h"
#include "qarn/request/request_manager.h"
#include "util/panic.h"
#include "util/thread_name.h"
#include "vantrelapi/managers/vantrel_auth_manager.h"
#include "vantrelapi/managers/vantrel_controls_manager.h"
#include "vantrelapi/managers/vantrel_library_manager.h"
#include "vantrelapi/managers/vantrel_metadata_manager.h"
#include "vantrelapi/managers/vantrel_troubles_manager.h"
#include "vantrelapi/sdk_console_log_handler.h"
#include "vantrelapi/vantrel_audio_api.h"

#include <cstdio>

namespace qarn {
namespace {

constexpr duration_ns LOOP_STEP = NS_PER_SEC;

qarn_application_setup make_setup(const host_config &host)
{
	qarn_application_setup setup;
	register_modules(setup.modules);
	vantrel_audio_callbacks *callbacks = host.audio_api_callbacks;
	const char *bridge = host.table_version == 2 ? "vantrel_audio_api_module" : "vantrel_audio_api_v3";
	setup.audio_api_factory = [callbacks, bridge](qarn_application *) -> std::unique_ptr<qarn_audio_interface> {
		return std::make_unique<vantrel_audio_api>(callbacks, bridge);
	};
	if (host.log_callback != nullptr) {
		const vantrel_log_callback callback = host.log_callback;
		void *user_data = host.log_user_data;
		setup.log_handler_factory = [callback, user_data](qarn_application *) {
			return std::unique_ptr<qarn_log_handler_interface>(
				std::make_unique<sdk_console_log_handler>(callback, user_data));
		};
	}
	setup.runtime_info = {"vantrelapi-" + std::to_string(host.table_version), ""};
	return setup;
}

void signal_start(vantrel *context, bool failed)
{
	{
		const std::lock_guard lock(context->state_mutex);
		context->start_failed = failed;
		if (!failed)
			context->started.store(1);
	}
	context->state_changed.notify_all();
}

void write_cache_keys(qarn_config &config, const host_config &host)
{
	constexpr config_level L = config_level::ARGUMENT;
	if (host.streaming_only) {
		config.set_bool(L, false, "diskcache", "enabled", nullptr);
		config.set_bool(L, false, "capabilities", "diskcache_max_mb", nullptr);
		config.set_bool(L, false, "capabilities", "diskcache", nullptr);
		config.set_bool(L, true, "capabilities", "streaming_only", nullptr);
		return;
	}
	if (host.diskcache_max_mb > 0)
		config.set_int(L, host.diskcache_max_mb, "diskcache_max_mb_hard", nullptr);
	config.set_bool(L, host.diskcache_max_mb <= 0, "capabilities", "diskcache_max_mb", nullptr);
	if (host.diskcache_remain_mb > 0)
		config.set_int(L, host.diskcache_remain_mb, "diskcache_remain_mb", nullptr);
}

// The state services the managers ask; the engine thread holds them from
// before the start until the application ends.
struct state_services {
	std::shared_ptr<corvo_state::playback_service> playback;
	std::shared_ptr<corvo_state::sequencing_service> sequencing;
	std::shared_ptr<corvo_state::session_service> session;
};

state_services make_services(qarn_application &app, int32_t table_version)
{
	if (table_version < 3)
		return {};
	return {std::make_shared<corvo_state::playback_service>(&app, corvo_state::playback_service_peers::find_in(app)),
		std::make_shared<corvo_state::sequencing_service>(&app,
								  corvo_state::sequencing_service_peers::find_in(app)),
		std::make_shared<corvo_state::session_service>(&app, corvo_state::session_service_peers::find_in(app))};
}

// Version 5 only. A device without its factory credentials pairs by code.
std::unique_ptr<vantrel_auth_manager> make_auth_manager(qarn_application &app, const host_config &host,
							const state_services &services,
							std::shared_ptr<call_gate> gate)
{
	if (host.table_version != 5)
		return nullptr;
	const bool soft_pair =
		host.soft_pair || !is_present(host, host.vendor_secret) || !is_present(host, host.vendor_hardware_id);
	const std::string directory = is_present(host, host.diskcache_dir) ? *host.diskcache_dir : std::string("cache");
	refresh_token_getter get;
	if (vantrel_load_refresh_token load = host.load_refresh_token)
		get = [load](char *buffer, int size) { load(buffer, size); };
	refresh_token_saver save;
	if (vantrel_save_refresh_token store = host.save_refresh_token)
		save = [store](const char *token) { store(token); };
	return std::make_unique<vantrel_auth_manager>(&app, soft_pair, directory, services.session, std::move(gate),
						      std::move(get), std::move(save));
}

// Version 5 only: its own catalogue client over the application's request
// layer, for the sound zone's account.
std::unique_ptr<vantrel_library_manager> make_library_manager(qarn_application &app, int32_t table_version,
								const state_services &services,
								std::shared_ptr<call_gate> gate)
{
	if (table_version != 5)
		return nullptr;
	vantrel_library_manager_peers peers;
	peers.soundzone = app.find<qarn_soundzone_interface>();
	peers.graphql = {app.find<qarn_request_manager_interface>(), app.find<qarn_metric_collector_interface>(),
			 app.get_session()};
	peers.gate = std::move(gate);
	return std::make_unique<vantrel_library_manager>(&app, peers, services.sequencing);
}

// What the entries reach once the application has started.
void hand_over_peers(vantrel *context, const state_services &services)
{
	qarn_application *app = context->application.get();
	// The version-2 troubles entries read it under app_mutex, with the
	// application it belongs to.
	context->trouble_module = app->find<qarn_trouble_interface>();
	const std::unique_lock lock(context->services_mutex);
	context->playback_module = app->find<qarn_playback_interface>();
	if (services.playback)
		context->controls_manager =
			std::make_unique<vantrel_controls_manager>(app, services.playback, context->calls);
	if (services.session)
		context->troubles_manager =
			std::make_unique<vantrel_troubles_manager>(app, services.session, context->calls);
	if (services.sequencing)
		context->metadata_manager = std::make_unique<vantrel_metadata_manager>(app, services.playback,
										       services.sequencing, context->calls);
	context->library_manager = make_library_manager(*app, context->table_version, services, context->calls);
}

// Before the application ends: an entry still using one finishes first.
// A call an entry gave up on may still wait in the loop's queue holding its
// service; the loop runs it (it does nothing once abandoned) so that the
// last share of each service goes while the application is whole, as a
// service's end reaches into modules and the event listeners.
void drop_peers(vantrel *context, state_services &services)
{
	const std::unique_lock lock(context->services_mutex);
	context->controls_manager.reset();
	context->troubles_manager.reset();
	context->metadata_manager.reset();
	context->library_manager.reset();
	context->auth_manager.reset();
	context->playback_module = nullptr;
	if (context->application)
		context->application->get_loop().poll();
	services = {};
}

// Builds, configures and starts the application; false when it did not start.
bool start_player(vantrel *context, const host_config &host, state_services &services)
{
	std::unique_ptr<qarn_application> app = new_application(make_setup(host));
	qarn_session_interface *session = app->get_session();
	if (session == nullptr)
		QARN_PANIC("No session");
	write_host_config(session->get_config(), host);
	if (ret_t ret = apply_development_backend(session->get_config()))
		QARN_LOG(LOG_SDK, log_severity::ERROR).append_cstr("Development back end refused: ").append_ret(ret);
	if (host.has_options)
		QARN_LOG(LOG_SDK, log_severity::INFO)
			.append_string(fmt::format("Creating player with options: initially_paused={}",
						   host.initially_paused ? 1 : 0));
	services = make_services(*app, host.table_version);
	{
		const std::unique_lock lock(context->services_mutex);
		context->auth_manager = make_auth_manager(*app, host, services, context->calls);
	}
	{
		const std::lock_guard lock(context->app_mutex);
		context->application = std::move(app);
	}
	if (const ret_t started = context->application->start(); LT(context, started, QARN_FFL) != 0) {
		QARN_LOG(LOG_SDK, log_severity::ERROR).append_cstr("Init failed");
		// No log handler runs yet to carry the records: the host's console
		// gets the reason beside create's result.
		std::printf("The player did not start: %s\n", started->get_message().c_str());
		std::fflush(stdout);
		return false;
	}
	hand_over_peers(context, services);
	return true;
}

} // namespace

void write_host_config(qarn_config &config, const host_config &host)
{
	constexpr config_level L = config_level::ARGUMENT;
	const int32_t v = host.table_version;
	config.set_bool(L, false, "no-upgrade-check", nullptr);
	config.set_bool(L, true, "no-upgrade", nullptr);
	// Version 2 writes an empty directory too; later versions only a given one.
	if (v == 2 ? host.diskcache_dir.has_value() : is_present(host, host.diskcache_dir))
		config.set_string(L, *host.diskcache_dir, "diskcache_dir", nullptr);
	write_cache_keys(config, host);
	config.set_bool(L, false, "download_images", nullptr);
	config.set_int(L, host.output_sample_channels, "output_sample_channels", nullptr);
	config.set_int(L, host.output_sample_rate, "output_sample_rate", nullptr);
	if (v < 5 || is_present(host, host.vendor_hardware_id))
		config.set_string(L, host.vendor_hardware_id.value_or(""), "device_id", nullptr);
	config.set_string(L, host.vendor_product_name.value_or(""), "display_name", nullptr);
	if (v < 4 ? true : v == 4 ? host.vendor_secret.has_value() : is_present(host, host.vendor_secret))
		config.set_string(L, host.vendor_secret.value_or(""), "vendor_secret", nullptr);
	if (v == 2) {
		config.set_int(L, 2, "corvo_version", "api_version", nullptr);
		config.set_int(L, host.config_version, "app_version", "api_version", nullptr);
	} else {
		config.set_string(L, vantrel_version_text({v, 0}), "sdk_version", "version", nullptr);
	}
	config.set_string(L, host.app_version.value_or(""), "app_version", "version", nullptr);
	if (v >= 4)
		config.set_bool(L, !host.disable_exception_handler, "exception_handler", "enabled", nullptr);
	config.set_string(L, "embedded", "device_type", nullptr);
	if (v == 5 && host.has_options && host.initially_paused)
		config.set_bool(L, true, "playback_paused", nullptr);
}

void run_engine_thread(vantrel *context, host_config host)
{
	set_thread_name(host.table_version == 5 ? "corvo" : "playback");
	if (host.table_version != 5)
		set_thread_name("corvo");
	state_services services;
	const bool started = start_player(context, host, services);
	signal_start(context, !started);
	qarn_application *app = context->application.get();
	if (started) {
		qarn_session_interface *session = app->get_session();
		while (app->loop_iteration(qarn_now(), LOOP_STEP)) {
			// A create that gave up waiting takes no player: it quits at once.
			if (context->abandoned.load() && !session->should_quit(true))
				session->request_quit("The host stopped waiting for the start", QARN_FFL);
		}
	}
	// Nothing answers the managers' calls from here on: a host call
	// waiting for one leaves now rather than keep drop_peers out.
	context->calls->close();
	if (started)
		app->shutdown_modules();
	drop_peers(context, services);
	{
		const std::lock_guard lock(context->last_error_mutex);
		if (context->last_error)
			QARN_LOG(LOG_CORVO, log_severity::ERROR).append_ret(context->last_error);
	}
	// The application ends on its own thread; entries after this find none.
	{
		const std::lock_guard lock(context->app_mutex);
		context->application.reset();
	}
	release_player_slot();
	context->exited.store(1);
	{
		const std::lock_guard lock(context->state_mutex);
		context->thread_ended = true;
	}
	context->state_changed.notify_all();
}

} // namespace qarn
