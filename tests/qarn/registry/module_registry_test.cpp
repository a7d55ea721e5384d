/*
 * Checks the table that register_modules() fills, in which a module's id is also its index. One
 * test compares the filled table with a full list of ids and names, and the other makes sure that
 * a second registration ends the process instead of replacing an entry.
 */
#include "qarn/registry/module_registry.h"

#include <gtest/gtest.h>

#include <string>

namespace qarn {
namespace {

TEST(ModuleRegistry, EveryBuiltInModuleHoldsTheSlotOfItsId)
{
	qarn_module_table table = make_module_table();
	register_modules(table);
	// A new built-in module needs a row here. The names are compared letter for letter, so
	// changing one in a descriptor means changing it here too.
	const std::pair<int32_t, std::string> expected[] = {
		{MODULE_SESSION, "session"},		 {MODULE_LOG, "log"},
		{MODULE_FILE_LOG, "file_log"},		 {MODULE_LOGCENTER_LOG, "logcenter_log"},
		{MODULE_SYSLOG_LOG, "syslog_log"},	 {MODULE_SENTRY_LOG, "sentry_log"},
		{MODULE_ERROR, "error"},		 {MODULE_REQUEST_MANAGER, "request_manager"},
		{MODULE_LOOP, "loop"},			 {MODULE_CMDS, "cmds"},
		{MODULE_CIRCUIT_BREAKER, "circuit_breaker"}, {MODULE_METRIC_COLLECTOR, "metric_collector"},
		{MODULE_TIMEZONE, "timezone"},		 {MODULE_DISKCACHE, "diskcache"},
		{MODULE_TIMELINE, "timeline"},		 {MODULE_DSP, "dsp"},
		{MODULE_PORT, "port"},
		{MODULE_FETCH_ALBUM_IMAGE, "fetch_album_image"},
		{MODULE_COLLECTION_DB, "collection_db"},
		{MODULE_TRACK_DB, "track_db"},
		{MODULE_QUEUE_TRACK, "queue_track"},
		{MODULE_SCHEDULER, "scheduler"},
		{MODULE_CLEAN, "clean"},
		{MODULE_BLOCKED_TRACK, "blocked_track"},
		{MODULE_PLAYBACK, "playback"},
		{MODULE_CHANNEL_DB, "channel_db"},
		{MODULE_PREFETCH, "prefetch"},
		{MODULE_PUSHER_CLIENT, "pusher_client"},
		{MODULE_PUSHER_API, "pusher_api"},
		{MODULE_MONITOR, "monitor"},
		{MODULE_EXCEPTION_HANDLER, "exception_handler"},
		{MODULE_TROUBLE, "trouble"},
		{MODULE_FLAGS, "flags"},
		{MODULE_UPGRADE_CORVO, "upgrade_corvo"},
		{MODULE_SOUNDZONE, "soundzone"},
		{MODULE_AUTH, "auth"},
		{MODULE_SCROBBLER, "scrobbler"},
		{MODULE_PLAYBACK_PLAN, "playback_plan"},
		{MODULE_WEBSERVER, "webserver"},
		{MODULE_WEBSERVER_HANDLERS, "webserver_handles"},
	};
	size_t registered = 0;
	// Counts the slots in use, each adding 1, so a module registered without a row in the list
	// fails the test as well.
	for (const qarn_module_descriptor *descriptor : table)
		registered += descriptor != nullptr;
	EXPECT_EQ(registered, std::size(expected));
	for (const auto &[id, name] : expected) {
		// Stops the test on an empty slot, before the lines below read through the pointer.
		ASSERT_NE(table[id], nullptr) << name;
		EXPECT_EQ(table[id]->id, id);
		EXPECT_EQ(table[id]->name, name);
	}
}

TEST(ApplicationDeath, RegisteringAnIdTwicePanics)
{
	// The threadsafe style starts the test binary afresh for the child process instead of
	// continuing from a plain fork.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The first pass succeeds; the second stops at the first slot already taken, which is the
	// session module's.
	EXPECT_DEATH(
		{
			qarn_module_table table = make_module_table();
			register_modules(table);
			register_modules(table);
		},
		"Module session already registered.");
}

} // namespace
} // namespace qarn
