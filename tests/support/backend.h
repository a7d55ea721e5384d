#pragma once

// The project's loopback back end (tools/backend) for one test program or
// suite: its own process, ports and test CA, so programs that run in
// parallel never share one. A test states the world it serves as a
// scenario, scripts the next replies of an endpoint and reads back what the
// services received. The control endpoint's contract is tools/backend/
// control.py; the scenario's sections are tools/backend/world.py.
//
// Not thread-safe: one test thread talks to it.

#include "tests/support/socket_peers.h"

#include "util/nlohmann_json.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qarn::test {

// One request as a service received it.
struct backend_request {
	std::string service;
	std::string method;
	// As sent, with its query; path without it.
	std::string target;
	std::string path;
	// Lower-case names, credentials as sent.
	std::map<std::string, std::string> headers;
	// As text; empty when it was not UTF-8.
	std::string body;
	// What the service answered; 0 when nothing was sent.
	int status = 0;
	// What the service found wrong; empty for a request the real back end
	// accepts.
	std::vector<std::string> problems;

	// The header's value, "" when it was not sent.
	std::string header(const std::string &name) const;
};

class backend {
public:
	// Starts the back end over scenario (an empty world when it is an empty
	// object); throws std::runtime_error when it does not start.
	explicit backend(const nlohmann::json &scenario = nlohmann::json::object());

	backend(const backend &) = delete;
	backend &operator=(const backend &) = delete;

	// "https://localhost:<port>" of a service: "api", "auth", "build",
	// "content", "images", "log", "radio", "vesk".
	std::string url(const std::string &service) const;
	int port(const std::string &service) const;
	// The certificate of the CA that signed the services' certificate.
	std::string ca_pem() const;

	// The world as the scenario made it, no scripted reply, no request seen.
	void reset();
	// Merges part of a scenario: each entry it names replaces the world's
	// (a null removes it), each list section replaces the world's.
	void update(const nlohmann::json &part);
	// Rules for the next replies, tried in order (see control.py), e.g.
	// {{"service", "content"}, {"path", "/v1/tracks/x"}, {"status", 503}}.
	void script(const nlohmann::json &rules);
	// The requests received since the start or the last reset, oldest
	// first; those of one service when it is named.
	std::vector<backend_request> requests(const std::string &service = {}) const;

	// Cuts the network between the player and every service, ports, CA
	// and world kept: "refuse" (nothing listens, open connections reset)
	// or "silent" (connections taken, nothing answered, as a line that
	// drops packets). restore() brings it back; so does reset().
	void cut(const std::string &kind);
	void restore();

	// A control of the push service ("ws", tools/backend/push_service.py),
	// e.g. push_control("POST", "/send", message) or push_control("GET", "/journal").
	nlohmann::json push_control(const std::string &method, const std::string &path,
				    const nlohmann::json &body = nullptr) const;

	const std::filesystem::path &dir() const noexcept { return dir_.path(); }

private:
	nlohmann::json control(const std::string &method, const std::string &path, const nlohmann::json &body) const;

	scratch_dir dir_;
	std::unique_ptr<child_process> process_;
	int control_port_ = 0;
	std::map<std::string, int> ports_;
};

// Writes at path the file VANTREL_DEVELOPMENT_BACKEND names to point a
// player at peer: every service host, its CA, the connectivity check and
// the given start settings; readable by its owner alone, as the player
// wants it.
void write_development_file(const backend &peer, const std::string &path,
			    const nlohmann::json &settings = nlohmann::json::object());

} // namespace qarn::test
