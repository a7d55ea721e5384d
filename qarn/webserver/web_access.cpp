#include "qarn/webserver/web_access.h"

#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <civetweb.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qarn {

bool is_loopback_address(const std::string &address)
{
	in_addr v4{};
	if (inet_pton(AF_INET, address.c_str(), &v4) == 1)
		return (ntohl(v4.s_addr) >> 24) == 127;
	in6_addr v6{};
	if (inet_pton(AF_INET6, address.c_str(), &v6) != 1)
		return false;
	if (IN6_IS_ADDR_LOOPBACK(&v6))
		return true;
	return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

digest_fields parse_digest_fields(std::string_view header)
{
	digest_fields out;
	constexpr std::string_view SCHEME = "Digest ";
	if (header.substr(0, SCHEME.size()) != SCHEME)
		return out;
	header.remove_prefix(SCHEME.size());
	while (!header.empty()) {
		while (!header.empty() && (header.front() == ' ' || header.front() == ','))
			header.remove_prefix(1);
		const size_t eq = header.find('=');
		if (eq == std::string_view::npos)
			break;
		const std::string_view name = header.substr(0, eq);
		header.remove_prefix(eq + 1);
		std::string_view value;
		if (!header.empty() && header.front() == '"') {
			const size_t close = header.find('"', 1);
			value = header.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
			header.remove_prefix(close == std::string_view::npos ? header.size() : close + 1);
		} else {
			const size_t comma = header.find(',');
			value = header.substr(0, comma);
			header.remove_prefix(comma == std::string_view::npos ? header.size() : comma);
		}
		if (name == "nonce")
			out.nonce = value;
		else if (name == "nc")
			out.nc = value;
		else if (name == "cnonce")
			out.cnonce = value;
	}
	return out;
}

namespace {

// A new folder only this process may enter; empty when none could be made.
std::string make_private_dir(const std::string &parent)
{
	std::string pattern = parent + "/vantrel-web-XXXXXX";
	if (::mkdtemp(pattern.data()) != nullptr)
		return pattern;
	QARN_LOG(LOG_CORVO, log_severity::ERROR).append_cstr("Cannot make a folder for the web interface's digest file");
	return {};
}

} // namespace

qarn_web_access::qarn_web_access(const std::string &parent, std::function<std::string()> code_source)
	: dir_(make_private_dir(parent)), code_source_(std::move(code_source))
{
}

qarn_web_access::~qarn_web_access()
{
	if (dir_.empty())
		return;
	::unlink((dir_ + "/digest").c_str());
	::rmdir(dir_.c_str());
}

bool qarn_web_access::fresh_count(const mg_connection *conn)
{
	const char *header = mg_get_header(conn, "Authorization");
	const digest_fields fields = parse_digest_fields(header != nullptr ? header : "");
	char *end = nullptr;
	const uint64_t count = std::strtoull(fields.nc.c_str(), &end, 16);
	if (fields.nonce.empty() || fields.nc.empty() || *end != '\0')
		return false;
	std::lock_guard lock(counts_mutex_);
	auto it = highest_count_.find(fields.nonce);
	if (it == highest_count_.end()) {
		if (nonce_order_.size() >= MAX_NONCES) {
			highest_count_.erase(nonce_order_.front());
			nonce_order_.pop_front();
		}
		nonce_order_.push_back(fields.nonce);
		highest_count_[fields.nonce] = count;
		return true;
	}
	if (count <= it->second)
		return false;
	it->second = count;
	return true;
}

std::string qarn_web_access::password_file()
{
	const std::string code = code_source_ ? code_source_() : std::string();
	const std::string path = dir_ + "/digest";
	std::lock_guard lock(mutex_);
	if (code == code_ && written_)
		return code.empty() ? std::string() : path;
	::unlink(path.c_str());
	written_ = false;
	code_ = code;
	if (code.empty())
		return {};
	// Only the digest of user, realm and code is stored, never the code.
	const int ok = dir_.empty() ? 0 : mg_modify_passwords_file(path.c_str(), WEB_REALM, WEB_USER, code.c_str());
	written_ = ok == 1;
	if (!written_)
		QARN_LOG(LOG_CORVO, log_severity::ERROR).append_cstr("Cannot write the web interface's digest file");
	// Without the file nobody gets in: a code exists, so loopback alone is not enough.
	return path;
}

bool qarn_web_access::admit(mg_connection *conn)
{
	const std::string file = password_file();
	if (file.empty()) {
		const mg_request_info *info = mg_get_request_info(conn);
		if (info != nullptr && is_loopback_address(info->remote_addr))
			return true;
		mg_send_http_error(conn, 403, "%s", "Only local clients are served while no access code is set");
		return false;
	}
	if (mg_check_digest_access_authentication(conn, WEB_REALM, file.c_str()) > 0 && fresh_count(conn))
		return true;
	mg_send_digest_access_authentication_request(conn, WEB_REALM);
	return false;
}

} // namespace qarn
