#include "qarn/webserver/web_access.h"

#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"

#include <arpa/inet.h>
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

qarn_web_access::qarn_web_access(std::string dir, std::function<std::string()> code_source)
	: dir_(std::move(dir)), code_source_(std::move(code_source))
{
}

std::string qarn_web_access::password_file()
{
	const std::string code = code_source_ ? code_source_() : std::string();
	const std::string private_dir = dir_ + "/webserver";
	const std::string path = private_dir + "/digest";
	std::lock_guard lock(mutex_);
	if (code == code_ && written_)
		return code.empty() ? std::string() : path;
	::unlink(path.c_str());
	written_ = false;
	code_ = code;
	if (code.empty())
		return {};
	// Only the digest of user, realm and code is stored, never the code.
	::mkdir(private_dir.c_str(), 0700);
	const int ok = mg_modify_passwords_file(path.c_str(), WEB_REALM, WEB_USER, code.c_str());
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
	if (mg_check_digest_access_authentication(conn, WEB_REALM, file.c_str()) > 0)
		return true;
	mg_send_digest_access_authentication_request(conn, WEB_REALM);
	return false;
}

} // namespace qarn
