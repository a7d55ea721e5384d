/*
 * Builds the path under which a request's reply is dumped, and screens texts for use as file
 * names. A host map filled once from the production URLs supplies an optional subdirectory, while
 * the request's path and query are flattened into the name. The two screening functions share one
 * character test, so they cannot disagree; the dump path does not go through them.
 */
#include "qarn/util/dump_file_name.h"

#include <fmt/printf.h>

#include <algorithm>

namespace qarn {
namespace {

// Field lists of collection queries, skipped so the names stay short.
constexpr std::string_view skipped_fields =
	"fields=name,description,public,owner.uri,snapshot_id,tracks";
constexpr std::string_view skipped_track_fields =
	"track(uri,name,duration,explicit,album(name,uri,images),artists(name,uri),is_playable)";

// The name is built as if in a buffer of 4096 bytes with its terminator.
constexpr size_t max_name_length = 4095;

bool is_ascii_alnum(char c) noexcept
{
	return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_replaced(char c) noexcept
{
	switch (c) {
	case '\\':
	case '/':
	case ':':
	case '?':
	case '"':
	case '<':
	case '>':
	case '|':
		return true;
	default:
		return false;
	}
}

std::string_view host_of_url(std::string_view url)
{
	if (const size_t scheme_end = url.find("://"); scheme_end != std::string_view::npos)
		url.remove_prefix(scheme_end + 3);
	return url.substr(0, url.find_first_of(":/?#"));
}

std::string derive_name(std::string_view source)
{
	std::string name;
	size_t i = 0;
	while (i < source.size() && name.size() < max_name_length) {
		// Tested at each position, so a list vanishes wherever it stands and leaves no underscore.
		// The track list comes second and is thus also dropped directly after the first one.
		if (source.substr(i).starts_with(skipped_fields))
			i += skipped_fields.size();
		if (source.substr(i).starts_with(skipped_track_fields))
			i += skipped_track_fields.size();
		// A skip may have used up the source, and source[i] must not be read past its end.
		if (i >= source.size())
			break;
		const char c = source[i++];
		if (is_ascii_alnum(c))
			name += c;
		else if (!name.empty())
			name += '_';
	}
	while (!name.empty() && name.back() == '_')
		name.pop_back();
	if (name.empty())
		name = "index";
	return name;
}

} // namespace

reply_dump_host_names::reply_dump_host_names(const reply_dump_production_urls &urls)
{
	// emplace keeps an existing entry: if two URLs share a host, the earlier line decides its
	// directory.
	names_.emplace(host_of_url(urls.log), "logs");
	names_.emplace(host_of_url(urls.auth), "auth");
	names_.emplace(host_of_url(urls.radio), "radio");
	names_.emplace(host_of_url(urls.build), "builds");
	names_.emplace(host_of_url(urls.api), "content");
}

const std::string *reply_dump_host_names::find(std::string_view host) const
{
	const auto it = names_.find(host);
	return it != names_.end() ? &it->second : nullptr;
}

std::string reply_dump_file_name(const reply_dump_host_names &hosts,
				 const reply_dump_request &request, std::string_view suffix,
				 std::string_view directory)
{
	// Path "/a/b" and query "x=1" give "/a/b/x=1", hence the name "a_b_x_1". With an empty query
	// the joining slash becomes a trailing underscore, which derive_name trims.
	std::string source;
	source.reserve(request.path.size() + 1 + request.query.size());
	source.append(request.path).append("/").append(request.query);
	const std::string name = derive_name(source);

	const std::string *short_name = hosts.find(request.host);
	const std::string_view extension = request.json_mode ? ".json" : "";
	const bool keyed = !request.request_key.empty();
	if (short_name != nullptr && keyed)
		return fmt::sprintf("%s/%s/%s%s-%s%s", directory, *short_name, name, suffix,
				    request.request_key, extension);
	if (short_name != nullptr)
		return fmt::sprintf("%s/%s/%s%s%s", directory, *short_name, name, suffix, extension);
	if (keyed)
		return fmt::sprintf("%s/%s%s-%s%s", directory, name, suffix, request.request_key,
				    extension);
	return fmt::sprintf("%s/%s%s%s", directory, name, suffix, extension);
}

std::string sanitize_file_name(std::string_view text)
{
	std::string out(text);
	std::replace_if(out.begin(), out.end(), is_replaced, '_');
	return out;
}

bool is_valid_file_name(std::string_view text)
{
	// An empty text passes.
	return std::none_of(text.begin(), text.end(), is_replaced);
}

} // namespace qarn
