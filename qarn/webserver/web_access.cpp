/*
 * Decides whether a request may go on and answers the ones that may not. admit() asks for the
 * current code first: without one the client's address alone decides, with one a request lacking
 * credentials is challenged at once. Other requests go through judge_in_turn(), which keeps turn_
 * locked over the limiter's question, the check in judge() and the report of a wrong code, so the
 * next answer meets the limiter already updated. judge() compares the plain fields before the
 * digest and spends the nonce count last.
 */
#include "qarn/webserver/web_access.h"

#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"
#include "qarn/webserver/civet_request.h"
#include "qarn/webserver/digest_answer.h"

#include <arpa/inet.h>
#include <charconv>
#include <civetweb.h>
#include <fmt/format.h>
// This header of the library's 2.x line declares its functions without C linkage.
extern "C" {
#include <mbedtls/constant_time.h>
}
#include <strings.h>

namespace qarn {
namespace {

// The nonce count: eight hex digits.
bool read_count(const std::string &text, uint64_t &count)
{
	// For an unsigned count from_chars takes neither a sign nor "0x", so eight characters read to
	// the end are eight digits: "0000000a" gives 10, "0000000g" stops short and fails.
	const char *end = text.data() + text.size();
	const std::from_chars_result read = std::from_chars(text.data(), end, count, 16);
	return text.size() == 8 && read.ec == std::errc() && read.ptr == end;
}

// Whether the answer's uri names this request: its path as the server
// decoded it, its query as sent. An answer made for one page opens no other.
bool names_request(std::string_view uri, const mg_request_info &info)
{
	if (info.local_uri_raw == nullptr)
		return false;
	const size_t mark = uri.find('?');
	const std::string_view path = uri.substr(0, mark);
	std::string decoded(path.size() + 1, '\0');
	// The last argument 0 keeps '+' a plus sign, as in a path. Decoding never lengthens the text,
	// so one byte more than the path leaves room for the terminator.
	const int size = mg_url_decode(path.data(), static_cast<int>(path.size()), decoded.data(),
				       static_cast<int>(decoded.size()), 0);
	if (size < 0)
		return false;
	// An encoded zero byte stays inside decoded and makes it longer than the C string it is
	// compared with, so it cannot cut a path short.
	decoded.resize(static_cast<size_t>(size));
	if (decoded != info.local_uri_raw)
		return false;
	// "/a" matches only a request without a query; "/a?" has a mark and needs a query string that
	// is present but empty.
	if (mark == std::string_view::npos)
		return info.query_string == nullptr;
	return info.query_string != nullptr && uri.substr(mark + 1) == info.query_string;
}

void log_refusal(const std::string &address, const char *why)
{
	QARN_LOG(LOG_WEBSERVER, log_severity::INFO)
		.append_cstr("Refused the web interface credentials of ")
		.append_string(address)
		.append_cstr(": ")
		.append_cstr(why);
}

} // namespace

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

qarn_web_access::qarn_web_access(std::function<std::string()> code_source) : code_source_(std::move(code_source))
{
}

qarn_web_access::judgement qarn_web_access::judge(const mg_connection *conn, const std::string &code)
{
	const char *header = mg_get_header(conn, "Authorization");
	if (header == nullptr)
		return {verdict::REFUSE};
	const std::optional<digest_answer> answer = parse_digest_answer(header);
	if (!answer)
		return {verdict::REFUSE, "no Digest answer, or a field named twice"};
	uint64_t count = 0;
	// A missing algorithm counts as MD5, the one challenge() offers.
	if (answer->username != WEB_USER || answer->realm != WEB_REALM || answer->qop != "auth" ||
	    !(answer->algorithm.empty() || strcasecmp(answer->algorithm.c_str(), "MD5") == 0) ||
	    answer->nonce.empty() || answer->cnonce.empty() || !read_count(answer->nc, count))
		return {verdict::REFUSE, "an answer of another user, realm or kind"};
	const mg_request_info *info = mg_get_request_info(conn);
	if (info == nullptr || info->request_method == nullptr || !names_request(answer->uri, *info))
		return {verdict::REFUSE, "an answer made for another address"};
	const std::string expected =
		digest_response(md5_hex(fmt::format("{}:{}:{}", WEB_USER, WEB_REALM, code)), info->request_method, *answer);
	// The sizes must agree first, as the comparison reads expected.size() bytes from both; its
	// time does not tell how many leading characters were right.
	if (expected.empty() || answer->response.size() != expected.size() ||
	    mbedtls_ct_memcmp(answer->response.data(), expected.data(), expected.size()) != 0)
		return {verdict::WRONG_CODE, "a wrong password"};
	// Only a right answer spends its count: a wrong one must not lock the browser out.
	const nonce_use use = nonces_.use(answer->nonce, count);
	if (use == nonce_use::FRESH)
		return {verdict::ADMIT};
	return {verdict::STALE, use == nonce_use::REPLAYED ? "a nonce count used before" : nullptr};
}

qarn_web_access::judgement qarn_web_access::judge_in_turn(const mg_connection *conn, const std::string &code,
							  const std::string &address, std::optional<guess_warning> &warning)
{
	const std::lock_guard turn(turn_);
	// Read once the lock is held, so a thread that waited is measured by the time its turn came.
	const time_point_ns now = steady_now();
	// Held back unchecked, and left to the limiter's warning: a record for
	// each would flood the log.
	if (!limiter_.may_check(address, now, warning))
		return {verdict::REFUSE};
	const judgement j = judge(conn, code);
	// Only a wrong digest counts as a guess; malformed or stale answers leave the limiter alone.
	if (j.what == verdict::WRONG_CODE)
		warning = limiter_.wrong(address, now);
	return j;
}

void qarn_web_access::challenge(mg_connection *conn, bool stale)
{
	// WEB_REPLY_HEADERS runs straight into Cache-Control, so unless empty it must end with its own
	// line break.
	const std::string head = fmt::format(
		"HTTP/1.1 401 Unauthorized\r\n"
		"WWW-Authenticate: Digest realm=\"{}\", qop=\"auth\", algorithm=MD5, nonce=\"{}\"{}\r\n"
		"Content-Length: 0\r\n{}Cache-Control: no-store\r\nConnection: close\r\n\r\n",
		WEB_REALM, nonces_.issue(), stale ? ", stale=true" : "", WEB_REPLY_HEADERS);
	(void)mg_write(conn, head.data(), head.size());
}

bool qarn_web_access::admit(mg_connection *conn)
{
	const mg_request_info *info = mg_get_request_info(conn);
	const std::string address = info != nullptr ? info->remote_addr : "";
	const std::string code = code_source_ ? code_source_() : std::string();
	if (code.empty()) {
		if (is_loopback_address(address))
			return true;
		// 403 and no challenge: without a code no password could be right.
		mg_send_http_error(conn, 403, "%s", "Only local clients are served while no access code is set");
		return false;
	}
	// A request without an answer is the browser's first: nothing to count.
	if (mg_get_header(conn, "Authorization") == nullptr) {
		challenge(conn, false);
		return false;
	}
	std::optional<guess_warning> warning;
	const judgement j = judge_in_turn(conn, code, address, warning);
	// Logged after judge_in_turn() has released turn_, so writing the record holds up no other
	// answer.
	if (warning)
		log_guess_warning(*warning);
	if (j.why != nullptr)
		log_refusal(address, j.why);
	if (j.what == verdict::ADMIT)
		return true;
	challenge(conn, j.what == verdict::STALE);
	return false;
}

std::string qarn_web_access::guessing_note() const
{
	return limiter_.describe(steady_now());
}

} // namespace qarn
