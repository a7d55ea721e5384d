/*
 * Parses a Digest authorization header into its fields and computes the response that belongs to
 * them. The parser walks a view of the header which the helpers shorten from the front, so each
 * step relies on the one before having consumed its part. A malformed header yields no answer at
 * all rather than a partial one. A failed hash comes back as an empty string and is passed on as
 * such.
 */
#include "qarn/webserver/digest_answer.h"

#include <mbedtls/md.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace qarn {
namespace {

bool is_space(char c)
{
	return c == ' ' || c == '\t';
}

void skip_spaces(std::string_view &text)
{
	while (!text.empty() && is_space(text.front()))
		text.remove_prefix(1);
}

std::string lower(std::string_view text)
{
	std::string out(text);
	// The cast to unsigned char is needed because std::tolower is undefined for negative values
	// other than EOF.
	for (char &c : out)
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	return out;
}

// A name or an unquoted value: up to a blank, a comma, "=" or a quote.
std::string_view take_token(std::string_view &text)
{
	// May return an empty token without consuming anything; the parser rejects that, otherwise its
	// loop could stand still.
	size_t end = 0;
	while (end < text.size() && !is_space(text[end]) && text[end] != ',' && text[end] != '=' && text[end] != '"')
		++end;
	const std::string_view token = text.substr(0, end);
	text.remove_prefix(end);
	return token;
}

// A quoted value, text starting at its opening quote; nothing when it never closes.
std::optional<std::string> take_quoted(std::string_view &text)
{
	std::string value;
	for (size_t i = 1; i < text.size(); ++i) {
		if (text[i] == '"') {
			text.remove_prefix(i + 1);
			return value;
		}
		// A backslash makes the next character literal, so an escaped quote becomes part of the
		// value instead of closing it.
		if (text[i] == '\\' && i + 1 < text.size())
			++i;
		value += text[i];
	}
	return std::nullopt;
}

std::string *field_named(digest_answer &answer, std::string_view name)
{
	const std::pair<std::string_view, std::string *> fields[] = {
		{"username", &answer.username}, {"realm", &answer.realm},   {"nonce", &answer.nonce},
		{"uri", &answer.uri},		{"qop", &answer.qop},	    {"nc", &answer.nc},
		{"cnonce", &answer.cnonce},	{"response", &answer.response}, {"algorithm", &answer.algorithm},
	};
	for (const auto &[field, value] : fields)
		if (field == name)
			return value;
	return nullptr;
}

} // namespace

std::optional<digest_answer> parse_digest_answer(std::string_view header)
{
	constexpr std::string_view SCHEME = "digest";
	// The blank after the scheme is required, hence the "<=": a header of just the scheme's length
	// has none.
	if (header.size() <= SCHEME.size() || lower(header.substr(0, SCHEME.size())) != SCHEME ||
	    !is_space(header[SCHEME.size()]))
		return std::nullopt;
	header.remove_prefix(SCHEME.size());
	digest_answer answer;
	std::vector<std::string> names;
	for (;;) {
		skip_spaces(header);
		while (!header.empty() && header.front() == ',') {
			header.remove_prefix(1);
			skip_spaces(header);
		}
		// Which fields were present is not checked: a scheme followed only by blanks or commas
		// gives an answer whose fields are all empty.
		if (header.empty())
			return answer;
		const std::string name = lower(take_token(header));
		skip_spaces(header);
		if (name.empty() || header.empty() || header.front() != '=')
			return std::nullopt;
		header.remove_prefix(1);
		skip_spaces(header);
		std::string value;
		if (!header.empty() && header.front() == '"') {
			std::optional<std::string> quoted = take_quoted(header);
			if (!quoted)
				return std::nullopt;
			value = std::move(*quoted);
		} else {
			value = take_token(header);
			// An unquoted value must not be empty, whereas a quoted one may be.
			if (value.empty())
				return std::nullopt;
		}
		skip_spaces(header);
		if (!header.empty() && header.front() != ',')
			return std::nullopt;
		// A second copy of a field is how a replayed answer smuggles a new count past a check.
		if (std::find(names.begin(), names.end(), name) != names.end())
			return std::nullopt;
		// Names are stored in lower case, so copies that differ only in case count as duplicates.
		// Unknown names are recorded too, though their values are dropped.
		names.push_back(name);
		if (std::string *field = field_named(answer, name))
			*field = std::move(value);
	}
}

std::string md5_hex(std::string_view text)
{
	const mbedtls_md_info_t *md5 = mbedtls_md_info_from_type(MBEDTLS_MD_MD5);
	std::array<unsigned char, 16> digest{};
	if (md5 == nullptr ||
	    mbedtls_md(md5, reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest.data()) != 0)
		return {};
	constexpr char HEX[] = "0123456789abcdef";
	std::string out;
	for (unsigned char b : digest) {
		// High half first: the byte 0x3f becomes "3f".
		out += HEX[b >> 4];
		out += HEX[b & 0xf];
	}
	return out;
}

std::string digest_response(std::string_view ha1, std::string_view method, const digest_answer &answer)
{
	const std::string ha2 = md5_hex(std::string(method) + ":" + answer.uri);
	// Without this check a failed hash would enter the final one as an empty part and give a
	// plausible but wrong response.
	if (ha1.empty() || ha2.empty())
		return {};
	return md5_hex(std::string(ha1) + ":" + answer.nonce + ":" + answer.nc + ":" + answer.cnonce + ":" + answer.qop +
		       ":" + ha2);
}

} // namespace qarn
