// "/ls.json": the files below the disk cache's directory.

#include "qarn/diskcache/diskcache.h"
#include "qarn/diskcache/diskcache_name.h"
#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"
#include "qarn/port_unix.h"
#include "qarn/timeline/timezone_module.h"
#include "qarn/webserver_handlers/handlers.h"
#include "util/dir_walk.h"
#include "util/json.h"

#include <json-c/json_object.h>

namespace qarn {
namespace {

json_ptr file_time(const qarn_timezone_interface *tz, double seconds)
{
	if (seconds == 0)
		return json_ptr(json_object_new_string(""));
	const auto t = static_cast<time_point_ns>(seconds * 1e9);
	return tz != nullptr ? json_new_time_in_zone(*tz, t) : json_new_time_utc(t);
}

} // namespace

json_ptr get_ls_json(const std::string &directory, const qarn_timezone_interface *tz)
{
	json_ptr list(json_object_new_array());
	recurse_tally tally;
	const ret_t walked = recurse_directory(
		directory,
		[&](const std::string &path, const std::string &name, const recurse_file_info &info, bool *) -> ret_t {
			if (info.is_dir)
				return {};
			json_object *o = json_object_new_object();
			json_object_array_add(list.get(), o);
			json_add_string(o, "name", name);
			json_add_string(o, "path", path);
			file_info file;
			if (const ret_t r = get_file_info(path, file); r) {
				QARN_LOG_FAILURE(r, LOG_CORVO, log_severity::ERROR);
				return {};
			}
			json_object_object_add(o, "size", json_object_new_int64(file.size));
			json_object_object_add(o, "mtime", file_time(tz, file.mtime).release());
			json_object_object_add(o, "atime", file_time(tz, file.atime).release());
			const diskcache_name parsed(name);
			if (parsed.is_valid())
				json_object_object_add(o, "dname", parsed.to_json_with_path(directory).release());
			return {};
		},
		tally);
	if (walked) {
		json_object_array_add(list.get(), json_object_new_string("error"));
		QARN_LOG_FAILURE(walked, LOG_CORVO, log_severity::ERROR);
	}
	return list;
}

ret_t qarn_webserver_handlers::get_ls(const request_ptr_t &request)
{
	const std::string dir = peers_.diskcache != nullptr ? peers_.diskcache->get_full_diskcache_dir() : std::string();
	return request->json_reply(200, get_ls_json(dir, peers_.timezone).get());
}

} // namespace qarn
