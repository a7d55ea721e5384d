// The one table that binds the interface's URLs to their handlers, and the
// commands the interface adds to the registry.

#include "qarn/app.h"
#include "qarn/webserver_handlers/handlers.h"
#include "qarn/webserver_handlers/web_assets.h"

namespace qarn {

void qarn_webserver_handlers::register_routes()
{
	using method = ret_t (qarn_webserver_handlers::*)(const request_ptr_t &);
	const auto add = [this](const char *pattern, method fn, web_access access = web_access::READ_ONLY) {
		peers_.webserver->register_handler(
			{pattern, [this, fn](const request_ptr_t &request) { return (this->*fn)(request); }, access});
	};
	add("^/progress.json$", &qarn_webserver_handlers::progress);
	add("^/cmd.json$", &qarn_webserver_handlers::cmd_js, web_access::CHANGES_STATE);
	add("^/cmd.html$", &qarn_webserver_handlers::cmd_html);
	add("^/prometheus$", &qarn_webserver_handlers::prometheus);
	add("^/config.json$", &qarn_webserver_handlers::get_config);
	add("^/diskcache/track/(.*).json$", &qarn_webserver_handlers::diskcache_track);
	add("^/albumart/track/(.*).jpg$", &qarn_webserver_handlers::get_album_image);
	add("^/log_buffer.json$", &qarn_webserver_handlers::log_buffer);
	add("^/log_get/(.*).log.gz$", &qarn_webserver_handlers::log_get);
	add("^/ls.json$", &qarn_webserver_handlers::get_ls);
	add("^/app.json$", &qarn_webserver_handlers::get_app);
	add("^/status.json$", &qarn_webserver_handlers::get_status);
	for (const web_asset &asset : web_asset_routes)
		peers_.webserver->register_handler({asset.pattern, [asset](const request_ptr_t &request) {
							    return request->buffer_reply(200, web_asset_bytes(asset.id),
											 asset.content_type);
						    }});
	add("^/version.json$", &qarn_webserver_handlers::get_version);
	peers_.webserver->register_handler({"^/http_https_queries.json$", [this](const request_ptr_t &request) {
						    return queries_view(request, http_queries_);
					    }});
	peers_.webserver->register_handler({"^/dns_lookup_queries.json$", [this](const request_ptr_t &request) {
						    return queries_view(request, dns_queries_);
					    }});
}

void qarn_webserver_handlers::register_module_views()
{
	const auto &modules = peers_.app->get_modules();
	for (size_t slot = 0; slot < modules.size(); ++slot) {
		if (!modules[slot] || modules[slot]->name == "circuit_breaker")
			continue;
		peers_.webserver->register_handler(
			{"^/" + modules[slot]->name + ".json$", [this, slot](const request_ptr_t &request) {
				 qarn_module_instance *module = peers_.app->get_modules()[slot].get();
				 json_ptr view = module != nullptr ? module->get_json() : json_ptr();
				 return request->json_reply(200, view.get());
			 }});
	}
	add_app_select_view();
}

void qarn_webserver_handlers::register_commands()
{
	using setter = void (*)(qarn_webserver_handlers &);
	const auto toggle = [this](const char *name, setter set) {
		peers_.cmds->register_command(
			name,
			[this, set](qarn_cmd_args, qarn_cmd_done done) {
				set(*this);
				done({});
			},
			CMD_ON_APP_THREAD);
	};
	using int_setter = ret_t (*)(qarn_webserver_handlers &, int32_t);
	const auto int_command = [this](const char *name, const char *arg, int_setter set) {
		peers_.cmds->register_command(
			name,
			[this, set, arg](qarn_cmd_args args, qarn_cmd_done done) {
				int32_t value = 0;
				const ret_t r = cmd_get_arg(args, 0, arg, value);
				done(r ? r : set(*this, value));
			},
			CMD_ON_APP_THREAD, qarn_cmd_arg{CMD_ARG_INT, arg});
	};
	peers_.cmds->register_command(
		"http_https_queries",
		[this](qarn_cmd_args args, qarn_cmd_done done) { http_https_queries(std::move(args), done); },
		CMD_ON_APP_THREAD, qarn_cmd_arg{CMD_ARG_STRING, "request_json"});
	const qarn_cmd_arg dns_args[] = {{CMD_ARG_STRING, "dns_name"}, {CMD_ARG_STRING, "dns_port"}};
	peers_.cmds->register_command(
		"dns_lookup", [this](qarn_cmd_args args, qarn_cmd_done done) { dns_lookup(std::move(args), done); },
		CMD_ON_APP_THREAD, dns_args, 2);
	toggle("show_timeline_info", [](qarn_webserver_handlers &h) { h.timeline_info_visible = true; });
	toggle("hide_timeline_info", [](qarn_webserver_handlers &h) { h.timeline_info_visible = false; });
	int_command("show_timeline_entries", "count", [](qarn_webserver_handlers &h, int32_t count) {
		h.recent_entries_count = count;
		return ret_t{};
	});
	toggle("show_detailed_timeline", [](qarn_webserver_handlers &h) { h.detailed_timeline = true; });
	toggle("show_simple_timeline", [](qarn_webserver_handlers &h) { h.detailed_timeline = false; });
	toggle("show_playback_entries", [](qarn_webserver_handlers &h) { h.playback_entries_visible = true; });
	toggle("hide_playback_entries", [](qarn_webserver_handlers &h) { h.playback_entries_visible = false; });
	toggle("show_violations", [](qarn_webserver_handlers &h) { h.violations_visible = true; });
	toggle("hide_violations", [](qarn_webserver_handlers &h) { h.violations_visible = false; });
	toggle("show_track_db_details", [](qarn_webserver_handlers &h) { h.track_db_details_visible = true; });
	toggle("hide_track_db_details", [](qarn_webserver_handlers &h) { h.track_db_details_visible = false; });
	int_command("track_db_show_page", "page_index", [](qarn_webserver_handlers &h, int32_t index) {
		if (index < 0)
			return QARN_RET(FAIL, "page_index should be >= 0");
		h.track_db_page_index = index;
		return ret_t{};
	});
}

} // namespace qarn
