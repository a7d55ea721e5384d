#pragma once

// An application with the real session, device error set, troubles, task
// manager, command registry and request manager, a settable sound zone and
// access token, on a task clock the test steps by hand; the auth host is
// the loopback back end's when a suite starts one. Events the session and
// the error set fire are kept in order.

#include "qarn/cmd.h"
#include "qarn/config.h"
#include "qarn/event.h"
#include "qarn/request/request_modules.h"
#include "qarn/session/error_set.h"
#include "qarn/session/session.h"
#include "qarn/session/trouble.h"
#include "tests/qarn/error_record.h"
#include "tests/qarn/fake_auth.h"
#include "tests/qarn/fake_soundzone.h"
#include "tests/qarn/socket/backend_peer.h"
#include "tests/qarn/task_fixture.h"
#include "tests/support/log_search.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qarn::test {

class session_fixture : public task_fixture {
protected:
	void SetUp() override { app_fixture::SetUp(); }
	void TearDown() override
	{
		if (app) {
			quit_and_shut_down(*app);
			app.reset();
		}
		app_fixture::TearDown();
	}

	qarn_module_table module_table() override
	{
		qarn_module_table table = framework_table();
		register_request_modules(table);
		qarn_register(table, fake_auth_descriptor);
		qarn_register(table, fake_soundzone_descriptor);
		return table;
	}

	// Starts the application; configure runs on it before the start, with
	// the auth host pointed at the suite's back end when it has one.
	void start(const std::function<void(qarn_application &)> &configure = {})
	{
		app = make_app(module_table());
		if (backend != nullptr)
			app->get_config().set_string(config_level::ARGUMENT, backend->url("auth"), "auth_host", nullptr);
		prepare(*app);
		session = app->find<qarn_session>();
		error_set = app->find<qarn_error_set>();
		zone = app->find<fake_soundzone>();
		auth = app->find<fake_auth>();
		app->add_event_listener("session-test", [this](const qarn_event &event) {
			events.push_back(event);
			return ret_t{};
		});
		if (configure)
			configure(*app);
		ASSERT_FALSE(app->start());
		drain();
		events.clear();
	}

	// The events of one type since the start, in order.
	std::vector<qarn_event> fired(t_event type) const
	{
		std::vector<qarn_event> out;
		for (const qarn_event &event : events)
			if (event.type == type)
				out.push_back(event);
		return out;
	}

	// Runs a registered command; its definition and answer.
	ret_t command(const char *name, qarn_cmd_args args, int32_t *flags = nullptr)
	{
		qarn_cmd_def def;
		if (ret_t r = app->find<qarn_cmd_interface>()->get_def(name, def))
			return r;
		if (flags != nullptr)
			*flags = def.flags;
		ret_t result = QARN_RET(FAIL, "the command did not answer");
		def.handler(std::move(args), [&result](const ret_t &r) { result = r; });
		drain();
		return result;
	}

	qarn_error_t error(int32_t code) { return error_record(*errors, code); }

	// The suite's loopback back end, when it has one.
	static inline std::unique_ptr<backend_peer> backend;

	qarn_session *session = nullptr;
	qarn_error_set *error_set = nullptr;
	fake_soundzone *zone = nullptr;
	fake_auth *auth = nullptr;
	std::vector<qarn_event> events;
};

} // namespace qarn::test
