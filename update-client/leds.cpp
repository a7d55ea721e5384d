#include "leds.h"

#include "files.h"
#include "fixed.h"
#include "log.h"
#include "system_info.h"

namespace vorn {
namespace {

bool ledIsValid(int led, int colour)
{
	return (led == 1 || led == 2) && colour >= LED_GREEN && colour <= LED_BOTH;
}

bool write_element(int led, const char *element, const std::string &attribute, const std::string &value)
{
	const std::string path =
		paths().led_dir + "/omdal:led" + std::to_string(led) + ":" + element + "/" + attribute;
	std::string error;
	if (!write_file(path, value, 0644, error)) {
		vlog("Specified LED is not defined");
		return false;
	}
	return true;
}

bool set_brightness(int led, int colour, const char *brightness)
{
	if (simulation != SIMULATION_NONE)
		return true;
	if (!ledWrite(led, LED_BOTH, "trigger", "none"))
		return false;
	return ledWrite(led, colour, "brightness", brightness);
}

} // namespace

bool ledWrite(int led, int colour, const std::string &attribute, const std::string &value)
{
	if (!ledIsValid(led, colour))
		return false;
	if ((colour == LED_GREEN || colour == LED_BOTH) && !write_element(led, "green", attribute, value))
		return false;
	if ((colour == LED_RED || colour == LED_BOTH) && !write_element(led, "red", attribute, value))
		return false;
	return true;
}

bool ledTurnOn(int led, int colour)
{
	return set_brightness(led, colour, "255");
}

bool ledTurnOff(int led, int colour)
{
	return set_brightness(led, colour, "0");
}

bool ledStartBlink(int led, int colour, int period_ms)
{
	if (simulation != SIMULATION_NONE)
		return true;
	const std::string period = std::to_string(period_ms);
	return ledWrite(led, LED_BOTH, "brightness", "0") && ledWrite(led, colour, "trigger", "timer") &&
		ledWrite(led, colour, "delay_off", period) && ledWrite(led, colour, "delay_on", period);
}

} // namespace vorn
