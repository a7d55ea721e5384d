#pragma once

// An application with the real album-image module, disk cache, request
// manager, task manager and timeline, a track database in memory, a sound
// zone with a content provider and the fake playback, against the image
// host of the loopback back end over TLS with the test CA.

#include "qarn/album_image/fetch_album_image.h"
#include "qarn/diskcache/diskcache.h"
#include "qarn/event.h"
#include "qarn/framework_modules.h"
#include "qarn/health/health_modules.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/qarn_task_manager.h"
#include "qarn/request/request_modules.h"
#include "qarn/session/session_modules.h"
#include "qarn/socket/diskio.h"
#include "qarn/socket/ssl_context.h"
#include "qarn/timeline/timeline.h"
#include "qarn/timeline/timezone_module.h"
#include "qarn/util/base64.h"
#include "qarn/util/promise.h"
#include "tests/qarn/track_db/memory_track_db.h"
#include "tests/qarn/diskcache/diskcache_fixture.h"
#include "tests/qarn/fake_modules.h"
#include "tests/qarn/fake_soundzone.h"
#include "tests/qarn/socket/backend_peer.h"
#include "tests/qarn/socket/loop_test_util.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qarn::test {

// What one image callback received.
struct image_answer {
	bool done = false;
	ret_t result;
	content_type_t type = content_type_t::OTHER;
	std::string bytes;
};

// The bytes of the image that album_image_fixture::url publishes for a name.
inline std::string served_image(const std::string &name, size_t size = 3000)
{
	int seed = 0;
	for (const char c : name)
		seed += static_cast<unsigned char>(c);
	std::string out(size, '\0');
	for (size_t i = 0; i < size; ++i)
		out[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed)) % 256);
	return out;
}

// The back end serves a whole suite. A test that takes the image host away
// has it started anew for the next.
class album_image_fixture : public app_fixture {
protected:
	static void TearDownTestSuite() { server.reset(); }

	void SetUp() override
	{
		app_fixture::SetUp();
		if (!server)
			start_server();
		server->reset();
		seen_before = all_requests_seen().size();
	}

	void TearDown() override
	{
		release_prefetch_task();
		stop();
		app_fixture::TearDown();
	}

	static void start_server()
	{
		server = std::make_unique<backend_peer>();
		port = server->port("images");
		write_text(server->dir() / "big", std::string(5 * 1024 * 1024, '\xff'));
	}

	// The image host's address of a path, which it serves from then on by
	// the path's first part: "img" a JPEG and "png" a PNG of served_image of
	// the name after it, "html" a page, "big" 5 MiB, "empty" nothing,
	// "moved" a redirect to the "img" path of the name, "plain" a redirect
	// to plain HTTP, "down" 503. Any other path it does not hold.
	static void publish(const std::string &path)
	{
		using json = nlohmann::json;
		const size_t slash = path.find('/', 1);
		const std::string kind = path.substr(1, slash - 1);
		const std::string name = slash == std::string::npos ? "" : path.substr(slash + 1);
		const auto image = [&](const char *type, const std::string &bytes) {
			const json entry = {{"type", type}, {"body_base64", base64_encode(bytes, BASE64_STANDARD)}};
			server->update({{"images", {{path, entry}}}});
		};
		const auto reply = [&](int status, json headers) {
			server->script({{"service", "images"},
					{"path", path},
					{"status", status},
					{"headers", std::move(headers)},
					{"times", 0}});
		};
		if (kind == "img")
			image("image/jpeg", served_image(name));
		else if (kind == "png")
			image("image/png", served_image(name));
		else if (kind == "html")
			image("text/html; charset=utf-8", "<html>no image</html>");
		else if (kind == "empty")
			image("image/jpeg", "");
		else if (kind == "big") {
			const json entry = {{"type", "image/jpeg"}, {"body_file", (server->dir() / "big").string()}};
			server->update({{"images", {{path, entry}}}});
		}
		else if (kind == "moved") {
			publish("/img/" + name);
			reply(302, {{"Location", "/img/" + name}});
		} else if (kind == "plain")
			reply(302, {{"Location", "http://127.0.0.1:9/img/" + name}});
		else if (kind == "down")
			reply(503, json::object());
	}

	// Starts the application; configure runs before the start.
	void start(const std::function<void(qarn_config &)> &configure = {})
	{
		qarn_module_table table = make_module_table();
		register_session_modules(table);
		register_framework_modules(table);
		register_health_modules(table);
		register_request_modules(table);
		qarn_register(table, timezone_module_descriptor);
		qarn_register(table, diskcache_module_descriptor);
		qarn_register(table, timeline_module_descriptor);
		qarn_register(table, memory_track_db_descriptor);
		qarn_register(table, fake_soundzone_descriptor);
		qarn_register(table, fake_descriptor<MODULE_PLAYBACK>);
		qarn_register(table, fetch_album_image_module_descriptor);
		app = make_app(std::move(table));
		if (configure)
			configure(app->get_config());
		app->find<qarn_diskcache>()->set_disk_info_source(disk.source());
		images = app->find<qarn_fetch_album_image>();
		track_db = app->find<memory_track_db>();
		soundzone = app->find<fake_soundzone>();
		timeline = app->find<qarn_timeline>();
		app->add_event_listener("album_image_test", [this](const qarn_event &event) {
			if (event.type == ALBUM_IMAGE_FETCHED)
				fetched.push_back(event.get_data<qarn_event_track>().track_id);
			if (event.type == ALBUM_IMAGE_FETCHED_FAILED)
				failed.push_back(event.get_data<qarn_event_track>().track_id);
			return ret_t{};
		});
		ASSERT_FALSE(app->start());
		drain();
	}

	// The module's own task runs a full pass 5 s after the start and 2 s
	// after each stored image. On a loaded machine those seconds pass while
	// a test's pass still runs, and the task's pass takes the same tracks
	// again. So the task is held in one endless run of a stand-in under its
	// name, from its next run on: what the module asks of it only moves
	// that run.
	void hold_prefetch_task()
	{
		auto *tasks = app->find<qarn_task_manager>();
		const std::shared_ptr<qarn_task> own = tasks->get_concrete_task(qarn_fetch_album_image::PREFETCH_TASK);
		ASSERT_NE(own, nullptr);
		const time_point_ns next_run = own->next_run;
		qarn_task_def stand_in = own->def;
		stand_in.fn = [this](qarn_task_interface *, qarn_promise *run, time_point_ns) {
			if (!released_ && held_run_ == nullptr)
				held_run_ = new qarn_promise_child(run, QARN_FFL);
			return ret_t{};
		};
		tasks->unregister_task(stand_in.name);
		tasks->register_task(stand_in);
		prefetch = tasks->get_concrete_task(stand_in.name);
		ASSERT_FALSE(tasks->execute_task(*prefetch, qarn_now()));
		ASSERT_NE(held_run_, nullptr);
		prefetch->next_run = next_run;
	}

	void release_prefetch_task()
	{
		released_ = true;
		if (held_run_ != nullptr)
			held_run_->resolve({});
		held_run_ = nullptr;
		// Its timer belongs to the application's loop.
		prefetch.reset();
	}

	void stop()
	{
		if (!app)
			return;
		quit_and_shut_down(*app);
		app.reset();
	}

	std::string url(const std::string &path) const
	{
		publish(path);
		return server->url("images") + path;
	}

	void drain()
	{
		for (int i = 0; i < 1000 && (app->get_loop().get_runnable_count() > 0 ||
					     !app->get_loop().get_diskio().is_idle());
		     ++i)
			EXPECT_FALSE(app->get_loop().run_for(NS_PER_MS));
	}

	bool run_until(const std::function<bool()> &done)
	{
		const bool reached = test::run_until(app->get_loop(), done, 20 * NS_PER_SEC);
		drain();
		return reached;
	}

	// One on-demand fetch to its answer.
	image_answer on_demand(const std::string &track)
	{
		auto answer = std::make_shared<image_answer>();
		images->fetch_album_image_for_track_on_demand(
			qarn_track_id(track), [answer](const ret_t &r, content_type_t type, std::string bytes) {
				EXPECT_FALSE(answer->done) << "answered twice";
				*answer = {true, r, type, std::move(bytes)};
			});
		EXPECT_TRUE(run_until([&] { return answer->done; }));
		return *answer;
	}

	image_answer from_cache(const std::string &track)
	{
		auto answer = std::make_shared<image_answer>();
		images->read_diskcache_album_image(qarn_track_id(track),
						   [answer](const ret_t &r, content_type_t type, std::string bytes) {
							   *answer = {true, r, type, std::move(bytes)};
						   });
		EXPECT_TRUE(run_until([&] { return answer->done; }));
		return *answer;
	}

	static std::vector<std::string> all_requests_seen()
	{
		std::vector<std::string> seen;
		for (const backend_request &r : server->requests("images")) {
			const std::string auth = r.header("authorization");
			seen.push_back(r.target + " auth=" + (auth.empty() ? "-" : auth));
		}
		return seen;
	}

	// The targets the image host was asked for in this test, each with the
	// Authorization it got.
	std::vector<std::string> requests_seen() const
	{
		std::vector<std::string> seen = all_requests_seen();
		seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(std::min(seen_before, seen.size())));
		return seen;
	}

	static inline std::unique_ptr<backend_peer> server;
	static inline int port = 0;
	size_t seen_before = 0;
	fake_disk disk;
	std::unique_ptr<qarn_application> app;
	qarn_fetch_album_image *images = nullptr;
	memory_track_db *track_db = nullptr;
	fake_soundzone *soundzone = nullptr;
	qarn_timeline *timeline = nullptr;
	std::vector<std::string> fetched;
	std::vector<std::string> failed;
	// The stand-in under the module's task name while it is held.
	std::shared_ptr<qarn_task> prefetch;

private:
	qarn_promise *held_run_ = nullptr;
	bool released_ = false;
};

} // namespace qarn::test
