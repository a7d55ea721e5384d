#pragma once

#include "qarn/request/request.h"
#include "qarn/http/url.h"
#include "util/json_ptr.h"
#include "util/ret_value.h"

#include <functional>
#include <memory>
#include <string>

namespace qarn {

// One request carried over the wire; the request manager holds handles only
// through this interface. Every call runs on the loop the handle was made
// for.
class qarn_request_handle_interface {
public:
	virtual ~qarn_request_handle_interface() = default;

	virtual void perform() = 0;
	// Ends a running request with the given result; nothing otherwise.
	virtual void abort(ret_t result) = 0;
	// Ends a running request without calling anyone: its owners and the
	// application's modules are going away. Nothing otherwise.
	virtual void abandon() = 0;
	// From now on the request ends at the latest one time-out from now,
	// whatever its activity: a peer that keeps answering a byte at a time
	// cannot hold the quit. An earlier such end stands.
	virtual void end_within_timeout() = 0;
	virtual json_ptr to_json() = 0;

	// The transport of one hop.
	virtual void reset() = 0;
	virtual void setUrl(const http::url &url) = 0;
	virtual void setHeader(const std::string &name, const std::string &value) = 0;
	virtual void setTimeout(duration_ns timeout) = 0;
	virtual int getResponseCode() = 0;
	virtual int getContentLength() = 0;
	virtual header_map getHeaders() = 0;
	virtual void clearHeaders() = 0;
	virtual header_map getResponseHeaders() = 0;
	// By exact (lower-case) name; empty when absent.
	virtual std::string getResponseHeader(const std::string &name) = 0;
	[[nodiscard]] virtual ret_t prepare() = 0;
	virtual void pump() = 0;
};

using request_handle_ptr = std::shared_ptr<qarn_request_handle_interface>;
using request_creator = std::function<request_handle_ptr(request_ptr)>;

} // namespace qarn
