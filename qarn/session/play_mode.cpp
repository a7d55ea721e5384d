#include "qarn/session/play_mode.h"

#include "util/panic.h"

#include <fmt/printf.h>

#include <array>
#include <string_view>

namespace qarn {
namespace {

constexpr std::array<std::string_view, 4> MODE_TEXTS = {"auto", "linear", "shuffle", "smart_shuffle"};

} // namespace

const char *to_string_play_mode_setting(play_mode_setting mode)
{
	const auto index = static_cast<int32_t>(mode);
	if (index < 0 || index >= static_cast<int32_t>(MODE_TEXTS.size()))
		qarn_panic(QARN_FFL, fmt::sprintf("unknown play_mode_setting:%d and should never reach here", index));
	return MODE_TEXTS[static_cast<size_t>(index)].data();
}

ret_t parse_play_mode(const std::string &text, play_mode_setting &out)
{
	for (size_t i = 0; i < MODE_TEXTS.size(); ++i) {
		if (text == MODE_TEXTS[i]) {
			out = static_cast<play_mode_setting>(i);
			return {};
		}
	}
	return QARN_RET(FAIL_PARSE_ERROR, "Unknown str_play_mode:%s, should be <auto, linear, shuffle, smart_shuffle>",
			text);
}

std::vector<play_mode_setting> available_play_modes()
{
	return {PLAY_MODE_AUTO, PLAY_MODE_SHUFFLE, PLAY_MODE_LINEAR, PLAY_MODE_SMART_SHUFFLE};
}

play_mode_setting play_mode_from_number(int32_t number) noexcept
{
	return number >= PLAY_MODE_LINEAR && number <= PLAY_MODE_SMART_SHUFFLE ? static_cast<play_mode_setting>(number)
									       : PLAY_MODE_AUTO;
}

} // namespace qarn
