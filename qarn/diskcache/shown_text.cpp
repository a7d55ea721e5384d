/*
 * Copies a text for display, cutting the user part out of each URL and then cleaning the UTF-8.
 * The input is emitted in runs: copied marks where the next run begins, and each cut moves it past
 * the '@'.
 */
#include "qarn/diskcache/shown_text.h"

#include "proto-util/utf8_clean.h"

namespace qarn {
namespace {

bool ends_authority(char c) noexcept
{
	return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == ' ' || c == '\t' ||
	       c == '\n' || c == '\r';
}

} // namespace

std::string shown_text(std::string_view text)
{
	std::string out;
	out.reserve(text.size());
	size_t copied = 0;
	size_t scheme_end = text.find("://");
	while (scheme_end != std::string_view::npos) {
		const size_t authority = scheme_end + 3;
		size_t at = std::string_view::npos;
		for (size_t i = authority; i < text.size() && !ends_authority(text[i]); ++i)
			if (text[i] == '@')
				at = i;
		size_t next = authority;
		if (at != std::string_view::npos) {
			out.append(text.substr(copied, authority - copied));
			copied = at + 1;
			next = copied;
		}
		scheme_end = text.find("://", next);
	}
	out.append(text.substr(copied));
	utf8_clean(out);
	return out;
}

qarn_track_full_resource_key shown_key(const qarn_track_full_resource_key &key)
{
	return {key.get_type(), key.get_eid(), key.get_bitrate(), shown_text(key.get_cache_key())};
}

} // namespace qarn
