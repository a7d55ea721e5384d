// The log file download and the network tests: name lookups and HTTP
// requests through the player's own request layer, with their records.

#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/config_mask.h"
#include "qarn/log/log_secrets.h"
#include "qarn/request/request.h"
#include "qarn/request/request_manager.h"
#include "qarn/request/service_host_set.h"
#include "qarn/socket/dns_lookup.h"
#include "qarn/util/promise.h"
#include "qarn/webserver_handlers/handlers.h"
#include "qarn/webserver_pages/log_files.h"
#include "util/json.h"

#include <json-c/json_object.h>
#include <json-c/linkhash.h>

#include <string_view>
#include <vector>


namespace qarn {
namespace {

constexpr const char *REQUEST_JSON_DOCS =
	"The input should be a json string that the following fields/properties are supported.\n"
	"{\n"
	"  \"url\": \"https://...\" (required),\n"
	"  \"method\": \"GET\" | \"PUT\" | \"POST\" (default \"GET\"),\n"
	"  \"with_qarn\": false (adds the player's token and headers, for the back end's hosts over https only),\n"
	"  \"allow_redirect\": false,\n"
	"  \"headers\": {\"Name\": \"value\"} (optional),\n"
	"  \"data\": \"text\" or {...} (required for PUT and POST)\n"
	"}";

// Masks value in place as the log masks its records: every member named as
// a secret (a credential header, "password", "access_token", ...) whole, and
// in every other text what the log's rules find (a URL's password, a
// "token=..." of a query or form, a bearer credential, a registered secret).
// A "url" loses its password as the request layer reads it, up to the last
// "@". The back end reads the view too, over the push channel.
void mask_secrets(json_object *value, std::string_view name = {})
{
	if (json_object_is_type(value, json_type_string)) {
		const std::string_view original(json_object_get_string(value),
						static_cast<size_t>(json_object_get_string_len(value)));
		std::string text = name == "url" ? mask_url_password(original) : std::string(original);
		if (redact_log_text(text) || text != original)
			json_object_set_string_len(value, text.data(), static_cast<int>(text.size()));
		return;
	}
	if (json_object_is_type(value, json_type_array)) {
		for (size_t i = 0; i < json_object_array_length(value); ++i)
			mask_secrets(json_object_array_get_idx(value, i));
		return;
	}
	if (!json_object_is_type(value, json_type_object))
		return;
	std::vector<std::string> secrets;
	json_object_object_foreach(value, key, member)
	{
		// Of any type, since a number may be a PIN; a null gives nothing away.
		if (is_secret_header(key) && member != nullptr)
			secrets.emplace_back(key);
		else
			mask_secrets(member, key);
	}
	for (const std::string &key : secrets)
		json_add_string(value, key.c_str(), std::string(CONFIG_MASK));
}

json_ptr masked(json_ptr value)
{
	mask_secrets(value.get());
	return value;
}

} // namespace

ret_t qarn_webserver_handlers::log_get(const request_ptr_t &request)
{
	const std::string name = request->matches.size() > 1 ? request->matches[1] + ".log.gz" : std::string();
	const std::string dir = peers_.app->get_config().get_string("log_dir", nullptr, "");
	if (name == ".log.gz" || dir.empty())
		return QARN_RET(FAIL_BAD_DATA, "");
	const std::string path = find_log_file(dir, name);
	if (path.empty())
		return request->buffer_reply(404, "Log file not found", "text/plain");
	return request->file_reply(path);
}

void qarn_webserver_handlers::add_query(std::list<query_record> &records, query_record record)
{
	while (records.size() >= MAX_QUERY_RECORDS)
		records.pop_front();
	records.push_back(std::move(record));
}

ret_t qarn_webserver_handlers::queries_view(const request_ptr_t &request, const std::list<query_record> &records)
{
	json_ptr view = json_make_object();
	json_object *list = json_object_new_array();
	for (const query_record &record : records) {
		json_object *o = json_object_new_object();
		std::string status = record.status ? ret_to_string(record.status) : "T_OK";
		redact_log_text(status);
		json_add_string(o, "status", status);
		json_object_object_add(o, "input", json_deep_copy(record.input.get()).release());
		json_object_object_add(o, "output", json_deep_copy(record.output.get()).release());
		json_object_array_add(list, o);
	}
	json_object_object_add(view.get(), "queries", list);
	return request->json_reply(200, view.get());
}

void qarn_webserver_handlers::dns_lookup(qarn_cmd_args args, const qarn_cmd_done &done)
{
	std::string name;
	std::string port;
	if (ret_t r = cmd_get_arg(args, 0, "dns_name", name); r) {
		done(r);
		return;
	}
	(void)cmd_get_arg(args, 1, "dns_port", port);
	if (name.empty()) {
		done(QARN_RET(FAIL, "dns name can not be empty."));
		return;
	}
	auto lookup = std::make_shared<qarn_dns_lookup>(peers_.app->get_loop());
	running_lookups_.push_back(lookup);
	lookup->lookup(name, port, [this, lookup, name, port](ret_t result) {
		json_ptr input = json_make_object();
		json_add_string(input.get(), "host", name);
		json_add_string(input.get(), "port", port);
		add_query(dns_queries_, {std::move(input), lookup->to_json(), result});
		lookup->cancel();
		running_lookups_.remove(lookup);
	});
	done({});
}

void qarn_webserver_handlers::http_https_queries(qarn_cmd_args args, const qarn_cmd_done &done)
{
	std::string text;
	if (ret_t r = cmd_get_arg(args, 0, "request_json", text); r) {
		done(r);
		return;
	}
	json_ptr input = json_parse_string(text);
	if (!input) {
		done(QARN_RET(FAIL_PARSE_ERROR, "Unable to parse the input string as a json format. Docs:%s", REQUEST_JSON_DOCS));
		return;
	}
	request_ptr request;
	if (ret_t r = qarn_create_request_from_json(input.get(), config_service_hosts(peers_.app->get_config()), request);
	    r || !request) {
		done(r ? r : QARN_RET(FAIL, "failed to create a qarn_request from qarn_create_request_from_json.  Docs:%s",
				      REQUEST_JSON_DOCS));
		return;
	}
	if (peers_.requests == nullptr) {
		done(QARN_RET(FAIL_UNAVAILABLE, "no request manager"));
		return;
	}
	// The request holds a copy of its body: the description is the view's now.
	auto kept_input = std::make_shared<json_ptr>(masked(std::move(input)));
	auto *root = new qarn_root_promise(
		[this, request, kept_input](qarn_root_promise *, const ret_t &result) {
			add_query(http_queries_, {std::move(*kept_input), masked(request->to_json()), result});
		},
		QARN_FFL);
	const ret_t handed = peers_.requests->perform_promise(request, root, QARN_FFL);
	root->resolve(handed);
	done(handed);
}

} // namespace qarn
