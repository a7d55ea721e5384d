// "/cmd.json": runs one command of the registry from the request's
// parameters and answers with its result.

#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"
#include "qarn/playback_interface.h"
#include "qarn/webserver_handlers/cmd_args.h"
#include "qarn/webserver_handlers/handlers.h"
#include "qarn/webserver_pages/page_frame.h"
#include "qarn/webserver_pages/page_html.h"
#include "util/string.h"
#include "util/json.h"

#include <json-c/json_object.h>

#include <atomic>

namespace qarn {
namespace {

// The command's name: the last "action", else the first parameter's name.
std::string command_name(const qarn_request_context &request)
{
	const std::string *action = nullptr;
	for (const web_param &p : request.params)
		if (p.first == "action")
			action = &p.second;
	return action != nullptr ? *action : request.params.front().first;
}

ret_t reply_result(qarn_request_context &request, json_object *reply, const ret_t &result)
{
	if (!result)
		return request.json_reply(200, reply);
	json_add_string(reply, "error", ret_to_string(result));
	QARN_LOG_FAILURE(result, LOG_CORVO, log_severity::ERROR);
	return request.json_reply(500, reply);
}

// What a command's completion and the endpoint share: whichever answers
// first takes the request, so a completion that comes after the handler
// returned (from any thread) neither writes freed state nor answers twice.
struct command_answer {
	request_ptr_t request;
	json_ptr reply;
	std::atomic<bool> answered{false};
};

// Runs the command; its result is the reply when it completes before the
// handler returns, else the request is answered 202, queued, and the late
// result is only logged.
void run_command(const qarn_cmd_def &def, qarn_cmd_args args, const request_ptr_t &request, json_ptr reply)
{
	auto shared = std::make_shared<command_answer>();
	shared->request = request;
	shared->reply = std::move(reply);
	def.handler(std::move(args), [shared](const ret_t &result) {
		if (shared->answered.exchange(true)) {
			QARN_LOG_FAILURE(result, LOG_CORVO, log_severity::ERROR);
			return;
		}
		QARN_LOG_FAILURE(reply_result(*shared->request, shared->reply.get(), result), LOG_CORVO,
				 log_severity::ERROR);
	});
	if (shared->answered.exchange(true))
		return;
	json_add_bool(shared->reply.get(), "queued", true);
	QARN_LOG_FAILURE(shared->request->json_reply(202, shared->reply.get()), LOG_CORVO, log_severity::ERROR);
}

} // namespace

ret_t qarn_webserver_handlers::cmd_js(const request_ptr_t &request)
{
	if (request->params.empty())
		return QARN_RET(FAIL_MISS_DATA, "");
	const std::string name = command_name(*request);
	json_ptr reply = json_make_object();
	json_add_string(reply.get(), "action", name);
	qarn_cmd_def def;
	if (ret_t r = peers_.cmds != nullptr ? peers_.cmds->get_def(name.c_str(), def) : QARN_RET(FAIL_NOT_FOUND, ""); r)
		return reply_result(*request, reply.get(), QARN_RET(FAIL, "Unknown command %s", name.c_str()));
	if (!def.args.empty()) {
		json_ptr names = json_ptr(json_object_new_array());
		for (const qarn_cmd_arg &arg : def.args)
			json_object_array_add(names.get(), json_object_new_string(arg.name.c_str()));
		json_object_object_add(reply.get(), "args", names.release());
	}
	qarn_cmd_args args;
	if (ret_t r = build_cmd_args(def, request->params, args))
		return reply_result(*request, reply.get(), r);

	if ((def.flags & CMD_ON_PLAYBACK_THREAD) != 0) {
		if (peers_.playback == nullptr)
			return reply_result(*request, reply.get(), QARN_RET(FAIL_UNAVAILABLE, "no playback thread"));
		auto shared_reply = std::make_shared<json_ptr>(json_deep_copy(reply.get()));
		ret_t posted = peers_.playback->post_playback_job(
			[def, args, request, shared_reply]() mutable {
				run_command(def, std::move(args), request, std::move(*shared_reply));
			},
			QARN_FFL);
		return posted ? reply_result(*request, reply.get(), posted) : ret_t{};
	}
	if ((def.flags & CMD_ON_APP_THREAD) == 0) {
		QARN_LOG(LOG_CORVO, log_severity::ERROR)
			.append_string("No thread is specified for command " + name + " - not running");
		return reply_result(*request, reply.get(), QARN_RET(FAIL_UNSUPPORTED, "Command %s runs on no thread", name.c_str()));
	}
	run_command(def, std::move(args), request, std::move(reply));
	return {};
}

} // namespace qarn

namespace qarn {

ret_t qarn_webserver_handlers::cmd_html(const request_ptr_t &request)
{
	std::string out;
	print_head(page_peers_, get_page_settings(), *request, out, "CMD");
	out += "<h2>CMD</h2>\n<hr/>\n";
	const size_t count = peers_.cmds != nullptr ? peers_.cmds->get_count() : 0;
	for (size_t i = 0; i < count; ++i) {
		const qarn_cmd_def def = peers_.cmds->get_def_by_index(i);
		const std::string name = html_attr(def.name);
		out += "<form id='" + name + "'><div class='row group'><div class='small-2 columns'><label class='middle'>" +
		       html_text(def.name) + "</label></div><div class='small-5 columns'>";
		for (const qarn_cmd_arg &arg : def.args) {
			const std::string arg_name = html_attr(arg.name);
			const std::string label = html_text(arg.name) + (is_param_optional(arg.type) ? " (Optional)" : "");
			if (arg.type == CMD_ARG_BOOL || arg.type == CMD_ARG_OPTIONAL_BOOL)
				out += "<label><input name='" + arg_name + "' type='checkbox'>" + label + "</label>";
			else
				out += "<div class='input-group'><span class='input-group-label'>" + label +
				       "</span><input type='text' class='input-group-field' name=\"" + arg_name + "\"></div>";
		}
		// The id reaches the script as a JavaScript literal inside an attribute: both escapings.
		out += "</div><div class='small-3 columns end'><input type='hidden' name='action' value=\"" + name +
		       "\"><input type='submit' class='button' value='" + name + "' onclick='return AJAXPostCMD(\"" +
		       js_in_attr(def.name) + "\");'></div></div></form>\n";
	}
	print_tail(page_peers_, out);
	return request->buffer_reply(200, out, "text/html");
}

} // namespace qarn
