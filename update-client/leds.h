// The two status LEDs of the rescue system, each with a green and a red
// element, driven through the kernel's LED class files.
#pragma once

#include <string>

namespace vorn {

inline constexpr int LED_GREEN = 0;
inline constexpr int LED_RED = 1;
inline constexpr int LED_BOTH = 2;

bool ledWrite(int led, int colour, const std::string &attribute, const std::string &value);
bool ledTurnOn(int led, int colour);
bool ledTurnOff(int led, int colour);
bool ledStartBlink(int led, int colour, int period_ms);

} // namespace vorn
