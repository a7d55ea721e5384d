#pragma once

// The project's loopback back end (tests/support/backend.h) for a whole
// suite, whose test CA the player trusts while it lives.

#include "qarn/socket/ssl_context.h"
#include "tests/support/backend.h"

namespace qarn::test {

class backend_peer : public backend {
public:
	explicit backend_peer(const nlohmann::json &scenario = nlohmann::json::object()) : backend(scenario)
	{
		set_extra_trusted_pem(ca_pem());
	}
	~backend_peer() { set_extra_trusted_pem({}); }

	// A scenario kept in a file below the tests' source folder.
	static nlohmann::json scenario_file(const std::string &path)
	{
		return nlohmann::json::parse(read_text(std::string(VANTREL_TEST_SOURCE_DIR) + "/" + path));
	}
};

} // namespace qarn::test
