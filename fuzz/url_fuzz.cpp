// URL texts from settings and Location headers. The input is split at its
// first NUL into the URL text and a password; the password is written into
// the URL's user information. Bytes from 0x80 up mark the password and the
// rest of the text is cut to ASCII, so any such byte in the text form would
// be a byte of the password shown.

#include "fuzz/fuzz_target.h"
#include "qarn/http/url.h"

#include <algorithm>

namespace fuzz_url {

bool is_marked(char c)
{
	return static_cast<unsigned char>(c) >= 0x80;
}

} // namespace fuzz_url

FUZZ_TARGET(url)
{
	using namespace fuzz_url;
	const size_t nul = data.find('\0');
	std::string text(data.substr(0, nul));
	const qarn::http::url plain(text);
	const std::string printed = plain.to_string();
	// The text form reads back as itself.
	FUZZ_CHECK(qarn::http::url(printed).to_string() == printed);
	if (nul == std::string_view::npos)
		return;

	// "scheme://user:<password>@rest": every byte of the password is
	// marked, and it may hold ':' and '@' as passwords do; a '/' or '?' in
	// it would end the authority, so those are left out.
	std::string password;
	for (const char c : data.substr(nul + 1)) {
		if (c == '@' || c == ':')
			password += c;
		password += static_cast<char>(static_cast<unsigned char>(c) | 0x80);
	}
	std::replace_if(text.begin(), text.end(), is_marked, '_');
	const size_t scheme_end = text.find("://");
	const std::string head = scheme_end == std::string::npos ? "http://" : text.substr(0, scheme_end + 3);
	std::string rest = scheme_end == std::string::npos ? text : text.substr(scheme_end + 3);
	std::string user = rest.substr(0, rest.find_first_of(":@/?"));
	rest.erase(0, user.size());
	const qarn::http::url with_password(head + user + ":" + password + "@" + rest);
	const std::string shown = with_password.to_string();
	FUZZ_CHECK(std::none_of(shown.begin(), shown.end(), is_marked));
}
