#pragma once

// The built-in style sheets and fonts of the pages, compiled into the
// library. Read-only data: any thread, no lock.

#include <string_view>

namespace qarn {

enum class web_asset_id {
	FOUNDATION_CSS,
	FOUNDATION_ICONS_CSS,
	FOUNDATION_ICONS_TTF,
	FOUNDATION_ICONS_WOFF,
	TEXT_WOFF2,
};

struct web_asset {
	web_asset_id id;
	const char *pattern;
	const char *content_type;
};

// The routes that serve them, in the order of the URL table.
inline constexpr web_asset web_asset_routes[] = {
	{web_asset_id::FOUNDATION_CSS, "^/css/foundation.css$", "text/css"},
	{web_asset_id::FOUNDATION_ICONS_CSS, "^/css/foundation-icons.css$", "text/css"},
	{web_asset_id::FOUNDATION_ICONS_TTF, "^/css/foundation-icons.ttf$", "application/font-sfnt"},
	{web_asset_id::FOUNDATION_ICONS_WOFF, "^/css/foundation-icons.woff$", "application/font-woff"},
	{web_asset_id::TEXT_WOFF2, "^/css/TesselmarkAeonik-Regular.woff2$", "font/woff2"},
};

// The bytes, straight from the library image (the style sheets without
// their terminating zero).
std::string_view web_asset_bytes(web_asset_id id) noexcept;

} // namespace qarn
