#pragma once

// A loopback HTTPS peer of the tests' own for a whole suite: a python script
// below tests/ that prints "PORT <n>" once it listens, serving a certificate
// of a fresh test CA, which the player trusts while the peer lives. The
// script runs in the scratch directory and writes its output to server.log
// there.

#include "qarn/socket/ssl_context.h"
#include "tests/support/socket_peers.h"

#include <functional>
#include <string>
#include <vector>

namespace qarn::test {

class https_peer {
public:
	// Fills the scratch directory before the script starts and gives the
	// script's arguments after the certificate and the key.
	using prepare_fn = std::function<std::vector<std::string>(const scratch_dir &)>;

	// script: relative to the tests' source folder.
	explicit https_peer(const std::string &script, const prepare_fn &prepare = {})
		: pki(dir.path()), server(arguments(script, prepare), dir / "server.log", dir.path()),
		  port(announced_port(server))
	{
		set_extra_trusted_pem(pki.ca_pem());
	}
	~https_peer() { set_extra_trusted_pem({}); }

	https_peer(const https_peer &) = delete;
	https_peer &operator=(const https_peer &) = delete;

	scratch_dir dir;
	test_pki pki;
	child_process server;
	// 0 when the script never announced one.
	int port;

private:
	std::vector<std::string> arguments(const std::string &script, const prepare_fn &prepare) const
	{
		std::vector<std::string> argv{"python3", std::string(VANTREL_TEST_SOURCE_DIR) + "/" + script,
					      pki.path("good.crt"), pki.path("server.key")};
		if (prepare) {
			const std::vector<std::string> more = prepare(dir);
			argv.insert(argv.end(), more.begin(), more.end());
		}
		return argv;
	}
};

} // namespace qarn::test
