/*
 * Calls the LED functions against a made-up sysfs tree in the test root and reads back the
 * attribute files they write. A colour has a directory there only if make_element created it.
 * Return values, files and log lines all matter, because a call can write one colour and still
 * fail.
 */
#include "fixture.h"
#include "leds.h"

#include <filesystem>

namespace vorn_test {
namespace {

class leds_test : public client_fixture {
protected:
	std::string element(int led, const std::string &colour) const
	{
		return root / ("sys/class/leds/omdal:led" + std::to_string(led) + ":" + colour);
	}
	void make_element(int led, const std::string &colour)
	{
		std::filesystem::create_directories(element(led, colour));
	}
	std::string attr(int led, const std::string &colour, const std::string &name) const
	{
		return read_text(element(led, colour) + "/" + name);
	}
};

TEST_F(leds_test, invalid_led_or_colour_writes_and_logs_nothing)
{
	make_element(1, "green");
	EXPECT_FALSE(vorn::ledWrite(3, vorn::LED_GREEN, "brightness", "255"));
	EXPECT_FALSE(vorn::ledWrite(1, 4, "brightness", "255"));
	EXPECT_FALSE(exists(element(1, "green") + "/brightness"));
	EXPECT_TRUE(lines.empty());
}

TEST_F(leds_test, both_colours_on_a_led_without_red_write_green_then_fail)
{
	make_element(2, "green");
	// Green is written before red is found undefined, and the write is not taken back: the call
	// returns false with brightness at 255.
	EXPECT_FALSE(vorn::ledWrite(2, vorn::LED_BOTH, "brightness", "255"));
	EXPECT_EQ(attr(2, "green", "brightness"), "255");
	EXPECT_TRUE(logged("Specified LED is not defined"));
}

TEST_F(leds_test, on_off_and_blink_write_the_class_attributes)
{
	for (const char *colour : {"green", "red"})
		make_element(1, colour);
	EXPECT_TRUE(vorn::ledStartBlink(1, vorn::LED_RED, 200));
	EXPECT_EQ(attr(1, "green", "brightness"), "0");
	EXPECT_EQ(attr(1, "red", "trigger"), "timer");
	EXPECT_EQ(attr(1, "red", "delay_on"), "200");
	EXPECT_EQ(attr(1, "red", "delay_off"), "200");
	// The other colour is only switched off through brightness; its trigger stays untouched.
	EXPECT_FALSE(exists(element(1, "green") + "/trigger"));

	// Red is still on the timer trigger here, so turning on green has to set both triggers to
	// none, or red would go on blinking.
	EXPECT_TRUE(vorn::ledTurnOn(1, vorn::LED_GREEN));
	EXPECT_EQ(attr(1, "green", "trigger"), "none");
	EXPECT_EQ(attr(1, "red", "trigger"), "none");
	EXPECT_EQ(attr(1, "green", "brightness"), "255");
	EXPECT_TRUE(vorn::ledTurnOff(1, vorn::LED_BOTH));
	EXPECT_EQ(attr(1, "red", "brightness"), "0");
}

TEST_F(leds_test, simulation_writes_no_led)
{
	make_element(1, "green");
	vorn::simulation = vorn::SIMULATION_RESCUE;
	EXPECT_TRUE(vorn::ledTurnOn(1, vorn::LED_GREEN));
	EXPECT_TRUE(vorn::ledStartBlink(1, vorn::LED_GREEN, 500));
	EXPECT_FALSE(exists(element(1, "green") + "/brightness"));
}

} // namespace
} // namespace vorn_test
