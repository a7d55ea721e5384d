/*
 * Runs a back end as a child process and steers it over plain HTTP on loopback. The constructor
 * hands the process a scenario file, then learns from its output the port of each service and of
 * the control endpoint, so no port is fixed in advance. Later calls, from reset() to requests(),
 * pass through control(), which makes one blocking exchange on a fresh connection and throws
 * unless the status is 200. The world and the recorded requests live in the process; the object
 * keeps just its directory, the process and the ports.
 */
#include "tests/support/backend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace qarn::test {

namespace {

// The interpreter that has graphql-core, found when the build was
// configured: a version shim in front of it costs a test program more than
// the whole back end's start.
constexpr const char *PYTHON = VANTREL_PYTHON;
constexpr const char *PROGRAM = VANTREL_BACKEND_PROGRAM;

// One exchange with the control endpoint: the status and the body.
std::pair<int, std::string> control_exchange(int port, const std::string &method, const std::string &path,
					     const std::string &body)
{
	// Close-on-exec keeps the socket out of child processes that the test program starts.
	const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		throw std::runtime_error("backend control: no socket");
	// The limit of 30 seconds holds for each recv, not for the whole exchange. A recv that runs
	// into it returns -1 and ends the loop below with whatever has come.
	const timeval bound{30, 0};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	addr.sin_port = htons(static_cast<uint16_t>(port));
	std::string reply;
	if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
		const std::string request = method + " " + path +
					    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
					    std::to_string(body.size()) + "\r\n\r\n" + body;
		// MSG_NOSIGNAL turns a connection closed by the other side into an error instead of a
		// SIGPIPE that would end the test program. A failed connect or a short send leaves the
		// reply empty, which the check after close() reports.
		if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
			char buffer[65536];
			// The request asks for "Connection: close", so the end of the stream marks the end of
			// the reply and its length header need not be read.
			for (ssize_t n; (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;)
				reply.append(buffer, static_cast<size_t>(n));
		}
	}
	close(fd);
	const size_t head_end = reply.find("\r\n\r\n");
	if (reply.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos)
		throw std::runtime_error("backend control: no reply to " + method + " " + path);
	// In "HTTP/1.1 200 OK" the status starts at index 9 and has three digits; the body starts
	// after the four characters of the blank line.
	return {std::stoi(reply.substr(9, 3)), reply.substr(head_end + 4)};
}

// Whether the line that starts with "PORT " has come whole.
bool wait_for_line_end(const child_process &process)
{
	// Without this wait a port could be read half written: "PORT 41" of "PORT 41873" would parse
	// as 41. While "PORT " itself is absent, the inner find gives npos and so does the outer one.
	const real_deadline give_up(10 * NS_PER_SEC);
	while (!give_up.passed()) {
		const std::string out = process.output();
		if (out.find('\n', out.find("PORT ")) != std::string::npos)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return false;
}

} // namespace

std::string backend_request::header(const std::string &name) const
{
	const auto found = headers.find(name);
	return found == headers.end() ? std::string() : found->second;
}

backend::backend(const nlohmann::json &scenario)
{
	// dir_ is declared before process_, so on destruction the process object goes first and its
	// directory outlives it.
	const std::filesystem::path file = dir_ / "scenario.json";
	write_text(file, scenario.dump());
	process_ = std::make_unique<child_process>(
		std::vector<std::string>{PYTHON, PROGRAM, "--scenario", file.string(), "--dir", dir_.path().string()},
		dir_ / "backend.log", dir_.path());
	// Its last line, whole.
	if (!process_->wait_for_output("\nPORT ") || !wait_for_line_end(*process_))
		throw std::runtime_error("the back end did not start: " + process_->output());
	std::istringstream lines(process_->output());
	for (std::string line; std::getline(lines, line);) {
		std::istringstream words(line);
		std::string word;
		std::string name;
		int port = 0;
		words >> word;
		// A SERVICE line counts only with both a name and a number; lines that start with other
		// words are passed over.
		if (word == "SERVICE" && words >> name >> port)
			ports_[name] = port;
		else if (word == "PORT")
			words >> control_port_;
	}
}

int backend::port(const std::string &service) const
{
	const auto found = ports_.find(service);
	if (found == ports_.end())
		throw std::runtime_error("the back end has no service " + service);
	return found->second;
}

std::string backend::url(const std::string &service) const
{
	return "https://localhost:" + std::to_string(port(service));
}

std::string backend::ca_pem() const
{
	return read_text(dir_ / "ca.crt");
}

nlohmann::json backend::control(const std::string &method, const std::string &path, const nlohmann::json &body) const
{
	// A null body is sent as no body at all, with Content-Length 0, not as the text "null".
	const auto [status, text] = control_exchange(control_port_, method, path, body.is_null() ? "" : body.dump());
	// With exceptions off, text that is not JSON gives a discarded value, which is no object, so
	// the error below then quotes the raw text.
	nlohmann::json reply = nlohmann::json::parse(text, nullptr, false);
	if (status != 200)
		throw std::runtime_error("backend control " + path + ": " +
					 (reply.is_object() ? reply.value("error", text) : text));
	return reply;
}

nlohmann::json backend::push_control(const std::string &method, const std::string &path,
				     const nlohmann::json &body) const
{
	// The path needs its leading slash: "/send" becomes "/push/send".
	return control(method, "/push" + path, body);
}

void backend::reset()
{
	control("POST", "/reset", nullptr);
}

void backend::cut(const std::string &kind)
{
	control("POST", "/cut", {{"kind", kind}});
}

void backend::restore()
{
	control("POST", "/restore", nullptr);
}

void backend::update(const nlohmann::json &part)
{
	control("POST", "/world", part);
}

void backend::script(const nlohmann::json &rules)
{
	control("POST", "/script", rules);
}

std::vector<backend_request> backend::requests(const std::string &service) const
{
	std::vector<backend_request> out;
	// The name goes into the query unescaped, so it must be a plain word.
	const std::string query = service.empty() ? "" : "?service=" + service;
	for (const nlohmann::json &entry : control("GET", "/requests" + query, nullptr)) {
		backend_request r;
		r.service = entry.at("service");
		r.method = entry.at("method");
		r.target = entry.at("target");
		r.path = entry.at("path");
		r.headers = entry.at("headers").get<std::map<std::string, std::string>>();
		r.body = entry.value("body", "");
		r.status = entry.at("status");
		r.problems = entry.at("problems").get<std::vector<std::string>>();
		out.push_back(std::move(r));
	}
	return out;
}

void write_development_file(const backend &peer, const std::string &path, const nlohmann::json &settings)
{
	nlohmann::json hosts;
	// A service called "api" fills "api_host". url() throws for a service the back end did not
	// report, before anything is written.
	for (const char *service : {"api", "auth", "content", "log", "radio", "vesk", "build", "ws"})
		hosts[std::string(service) + "_host"] = peer.url(service);
	hosts["prometheus_host"] = peer.url("metrics");
	nlohmann::json file{{"hosts", hosts},
			    {"ca_file", (peer.dir() / "ca.crt").string()},
			    {"connectivity_url", peer.url("connectivity")}};
	if (!settings.empty())
		file["settings"] = settings;
	write_text(path, file.dump());
	::chmod(path.c_str(), 0600);
}

} // namespace qarn::test
