#pragma once

// Module "request_manager": numbers the back-end requests of the
// application loop, refuses them while shutting down or when too many are
// open, runs each on a handle of its factory, completes the caller's promise
// and purges the request afterwards.

#include "qarn/module.h"
#include "qarn/request/request_context.h"
#include "qarn/request/request_handle.h"

#include <atomic>
#include <map>

namespace qarn {

class qarn_promise;

class qarn_request_manager_interface : public qarn_module_instance {
public:
	static constexpr module_id module_slot = MODULE_REQUEST_MANAGER;
	using qarn_module_instance::qarn_module_instance;

	// Always succeeds; the outcome reaches parent through a child promise
	// placed at ffl, the caller's place.
	[[nodiscard]] virtual ret_t perform_promise(request_ptr request, qarn_promise *parent, qarn_ffl ffl) = 0;
	virtual void set_request_factory(request_creator factory) = 0;
	// The modules a request works with, filled by this module's start-up;
	// the modules that make request handles of their own take a copy in
	// theirs, which runs later.
	virtual const request_context &context() const = 0;
};

class qarn_request_manager final : public qarn_request_manager_interface {
public:
	explicit qarn_request_manager(qarn_application *app);
	~qarn_request_manager() override;
	qarn_request_manager(const qarn_request_manager &) = delete;
	qarn_request_manager &operator=(const qarn_request_manager &) = delete;

	[[nodiscard]] ret_t qarn_init(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_shutdown(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_event_handler(qarn_application *app, const qarn_event &event) override;
	json_ptr get_json() override;
	bool is_finished() override;

	[[nodiscard]] ret_t perform_promise(request_ptr request, qarn_promise *parent, qarn_ffl ffl) override;
	void set_request_factory(request_creator factory) override { factory_ = std::move(factory); }
	const request_context &context() const override { return context_; }

	[[nodiscard]] ret_t perform_sync(request_ptr request);
	void abort_all_running_requests();

	size_t running_count() const noexcept { return running_.size(); }
	// The checks of the network in flight; they are part of running_count
	// but not of what the parallel limit counts.
	size_t network_checks_running() const noexcept { return network_checks_; }
	// The reserve of the network checks: the monitor's few checks at once
	// with room to spare, bounded all the same.
	static constexpr size_t NETWORK_CHECK_SLOTS = 16;

private:
	// On the quit: no new request, and those in flight are cancelled.
	void cancel_on_quit();
	[[nodiscard]] ret_t on_completed(const request_ptr &request, ret_t result, request_completion_fn previous);
	void purge(const request_ptr &request);
	void read_max_parallel();
	// What the parallel limit still lets in, for REQUEST_QUEUE_RELEASE.
	int32_t room() const;
	void dump_reply(const qarn_request &request);

	qarn_application *app_;
	request_context context_;
	request_creator factory_;
	std::atomic<bool> accepting_{false};
	std::map<request_ptr, request_handle_ptr> running_;
	int32_t max_parallel_ = 1;
	size_t network_checks_ = 0;
	int32_t next_request_id_ = 0;
};

extern const qarn_module_descriptor request_manager_module_descriptor;

} // namespace qarn
