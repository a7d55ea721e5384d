/*
 * Builds the tables that translate log tags and severities to names and back. Each accessor fills
 * its own table on its first call and afterwards returns the same constant object, so callers may
 * keep the reference and need no lock to read it. The three severity tables come from one builder
 * and differ only in their texts.
 */
#include "qarn/log/log_tags.h"

#include <algorithm>

namespace qarn {

const name_table<log_tag> &log_tags()
{
	static const name_table<log_tag> table = [] {
		// Lookups compare the whole mask, so a value with two tags set, such as LOG_DNS |
		// LOG_HTTP, matches no row and is named "unknown". An unlisted name gives 0, which no tag
		// uses because each is a single bit.
		name_table<log_tag> t{
			{
				{LOG_ALBUM_IMAGE, "album-image"},
				{LOG_AUDIO, "audio"},
				{LOG_AUTH, "auth"},
				{LOG_CLEAN, "clean"},
				{LOG_DECODER, "decoder"},
				{LOG_DISKCACHE, "diskcache"},
				{LOG_DNS, "dns"},
				{LOG_ENGINE, "engine"},
				{LOG_ERRSYNC, "errsync"},
				{LOG_EVENT, "event"},
				{LOG_HTTP, "http"},
				{LOG_SELECT, "select"},
				{LOG_MODULE, "module"},
				{LOG_OFFLINE, "offline"},
				{LOG_PLAYBACK, "playback"},
				{LOG_COLLECTION, "collection"},
				{LOG_PREFETCH, "prefetch"},
				{LOG_REQUEST, "request"},
				{LOG_SCHEDULER, "scheduler"},
				{LOG_SESSION, "session"},
				{LOG_SHUFFLE, "shuffle"},
				{LOG_SOCKET, "socket"},
				{LOG_SSL, "ssl"},
				{LOG_TASK, "task"},
				{LOG_TIMELINE, "timeline"},
				{LOG_TRACKDB, "trackdb"},
				{LOG_CORVO, "corvo"},
				{LOG_WEBSERVER, "webserver"},
				{LOG_PUSHER_CLIENT, "pusher_client"},
				{LOG_ENCRYPTION, "encryption"},
				{LOG_HTTP_CURL, "http-curl"},
				{LOG_SOUNDZONE, "soundzone"},
				{LOG_PUSHER, "pusher"},
				{LOG_PUSHER_HANDLERS, "pusher-handlers"},
				{LOG_TEST, "test"},
				{LOG_JOB, "job"},
				{LOG_FILE, "file"},
				{LOG_BLOCKED_TRACK, "blocked-track"},
				{LOG_THREAD, "thread"},
				{LOG_PLAYBACK_PLAN, "playback-plan"},
				{LOG_API, "api"},
				{LOG_MONITOR, "monitor"},
				{LOG_ONLINE, "online"},
				{LOG_ASYNC_API, "async_api"},
				{LOG_MODEM, "modem"},
				{LOG_CHANNEL, "channel"},
				{LOG_CORVO_STATE, "corvo-state"},
				{LOG_APPLICATION, "application"},
				{LOG_SDK, "sdk"},
				{LOG_WEBSOCKET, "websocket"},
				{LOG_GRAPHQL, "graphql"},
			},
			0,
			"unknown",
		};
		// std::string compares bytes as unsigned, a prefix first.
		std::sort(t.entries.begin(), t.entries.end(),
			  [](const auto &a, const auto &b) { return a.second < b.second; });
		// Sorting also decides what json_name_of falls back to: the first row, here "album-image".
		return t;
	}();
	return table;
}

namespace {

// The five texts have one type, so a swapped pair compiles and mislabels records. ERROR must stay
// the first row while json_name_of falls back to it.
name_table<log_severity> severity_table(const char *error, const char *warn, const char *info,
					const char *debug, const char *notice)
{
	return {{
			{log_severity::ERROR, error},
			{log_severity::WARN, warn},
			{log_severity::INFO, info},
			{log_severity::DEBUG, debug},
			{log_severity::NOTICE, notice},
		},
		log_severity::no_severity,
		"no_severity"};
}

} // namespace

const name_table<log_severity> &log_severity_names()
{
	static const auto table = severity_table("ERROR", "WARN", "INFO", "DEBUG", "NOTICE");
	return table;
}

const name_table<log_severity> &log_severity_short_names()
{
	// Names match exactly: "warn" is found here, while "warning" gives no_severity.
	static const auto table = severity_table("err", "warn", "info", "debug", "notice");
	return table;
}

const name_table<log_severity> &log_severity_report_names()
{
	static const auto table = severity_table("error", "warning", "info", "debug", "notice");
	return table;
}

} // namespace qarn
