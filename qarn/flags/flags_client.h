#pragma once

// The flags module's link to the back end: the query "FetchFlags", which
// evaluates named flags for the player's user context and returns their
// properties with a resolve token, and the mutation "ReportAppliedFlags",
// which acknowledges applied flags quoting that token. Both go to "/v2" on
// the API host with the request's bearer token, each in a child step of the
// caller's promise; exactly one callback runs per call, on the application
// loop, before the result reaches the promise. The client keeps nothing
// between calls.

#include "qarn/graphql/graphql_client.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qarn {

class qarn_flags_client : public qarn_graphql_client {
public:
	// The evaluation context, sent as the "x-user-agent" header.
	struct user_info {
		std::string platform;
		std::string platformVersion;
		std::string account;
		std::string soundZone;
		std::string device;

		bool operator==(const user_info &) const = default;
	};

	struct qarn_fetched_flag {
		std::string name;
		// The flag's property object as the JSON text the back end sent.
		std::string properties;
	};

	struct qarn_flag_response {
		// In reply order, duplicates kept.
		std::vector<qarn_fetched_flag> flags;
		std::string resolveToken;
	};

	struct qarn_applied_flag {
		std::string flag;
		time_point_ns applyTime = 0;
	};

	using on_flags = std::function<void(qarn_flag_response)>;
	using on_reported = std::function<void()>;

	explicit qarn_flags_client(qarn_graphql_client_context context) : qarn_graphql_client(context) {}

	// Data that does not decode reaches on_error as FAIL_BAD_DATA "Unable to
	// deserialize response in fetch_flags", which also ends the call. Texts
	// of info that are not UTF-8 end the call with FAIL_PARAM through
	// on_error, without sending anything.
	virtual void fetch_flags(qarn_promise *promise, const std::vector<std::string> &flags, user_info info,
				 on_flags on_success, graphql_on_error on_error, qarn_ffl ffl);
	// Any "data" counts as accepted.
	virtual void report_applied_flags(qarn_promise *promise, const std::vector<qarn_applied_flag> &applied,
					  const std::string &resolve_token, on_reported on_success,
					  graphql_on_error on_error, qarn_ffl ffl);

	// The operation texts, byte for byte as the back end's schema takes them.
	static const std::string &fetch_flags_document();
	static const std::string &report_applied_flags_document();

	// Reads the FetchFlags data: false when a member is missing or of
	// another type (out may then hold part of it).
	static bool decode_flag_response(const nlohmann::json &data, qarn_flag_response &out);

	// The header value: compact JSON, members sorted by name, UTF-8 as is;
	// none when a text is not UTF-8.
	static std::optional<std::string> user_agent_header(const user_info &info);

protected:
	request_ptr create_request() override;
};

} // namespace qarn
