#include "qarn/socket/dns_lookup.h"

#include "qarn/socket/resolver_json.h"
#include "util/time.h"

#include <asio/io_context.hpp>
#include <json-c/json_object.h>

namespace qarn {

struct qarn_dns_lookup::resolver_part {
	explicit resolver_part(asio::io_context &io) : resolver(io) {}

	asio::ip::tcp::resolver resolver;
	asio::ip::tcp::resolver::results_type results;
};

qarn_dns_lookup::qarn_dns_lookup(qarn_select &loop)
	: loop_(loop), resolver_(std::make_unique<resolver_part>(loop.get_io_context()))
{
}

qarn_dns_lookup::~qarn_dns_lookup() = default;

void qarn_dns_lookup::lookup(const std::string &host, const std::string &port, dns_callback cb)
{
	if (state_ != IDLE) {
		cb(QARN_RET(FAIL_UNAVAILABLE, "dns lookup is in running and in process, can not reuse it and "
					      "make a new one instead."));
		return;
	}
	host_ = host;
	port_ = port;
	lookup_time_ = qarn_now();
	resolver_->resolver.async_resolve(
		asio::ip::tcp::v4(), host, port, asio::ip::resolver_base::flags(),
		[self = shared_from_this(), cb = std::move(cb)](
			const std::error_code &ec, asio::ip::tcp::resolver::results_type results) mutable {
			if (self->state_ == FINISHED)
				return;
			self->resolved_time_ = qarn_now();
			if (ec) {
				const bool not_found = ec == asio::error::host_not_found ||
						       ec == asio::error::host_not_found_try_again;
				cb(QARN_RET(not_found ? DNS_DOES_NOT_EXIST : DNS_ERROR, "%s", ec.message()));
			} else {
				self->resolver_->results = std::move(results);
				self->state_ = RESOLVED;
				cb({});
			}
			self->cancel();
		});
	state_ = RESOLVING;
	loop_.add_socket(std::static_pointer_cast<qarn_select_poll_interface>(shared_from_this()));
}

void qarn_dns_lookup::cancel()
{
	if (state_ != RESOLVING && state_ != RESOLVED)
		return;
	state_ = FINISHED;
	resolver_->resolver.cancel();
	// The loop's entry may be the last owner.
	const auto keep = shared_from_this();
	loop_.remove_socket(keep.get());
}

json_ptr qarn_dns_lookup::to_json()
{
	json_ptr json{json_object_new_object()};
	json_object_object_add(json.get(), "host", json_object_new_string(host_.c_str()));
	json_object_object_add(json.get(), "port", json_object_new_string(port_.c_str()));
	json_object_object_add(json.get(), "lookup_time",
			       json_object_new_string(format_time_utc(lookup_time_).c_str()));
	json_object_object_add(json.get(), "resolved_time",
			       json_object_new_string(format_time_utc(resolved_time_).c_str()));
	json_object_object_add(json.get(), "endpoints",
			       resolver_results_to_json(resolver_->results).release());
	return json;
}

} // namespace qarn
