/*
 * Feeds argument lists straight to the parser, with no program run and no track files needed. A
 * parse that succeeds returns an empty result and leaves its findings in the options object; one
 * that fails returns an error with a code and a message.
 */
#include "tools/render/render_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qarn::render {
namespace {

TEST(RenderOptions, EveryOptionIsTakenInItsOrder)
{
	const std::vector<std::string> args{"--set",     "crossfade=true", "-o",	    "out.wav", "--cache",
					    "c",	 "--offline",	   "--shuffle", "--report", "r.json",
					    "--set",	 "eq={\"a\":1}",   "a.ogg",	    "b.ogg"};
	render_options o;
	ASSERT_FALSE(parse_render_options(args, o));
	EXPECT_EQ(o.output, "out.wav");
	EXPECT_EQ(o.cache_dir, "c");
	EXPECT_TRUE(o.offline);
	EXPECT_TRUE(o.shuffle);
	EXPECT_EQ(o.report, "r.json");
	using setting = std::pair<std::string, std::string>;
	// Repeated settings are collected in the order given, even with other options between them.
	EXPECT_EQ(o.settings, (std::vector<setting>{{"crossfade", "true"}, {"eq", "{\"a\":1}"}}));
	EXPECT_EQ(o.tracks, (std::vector<std::string>{"a.ogg", "b.ogg"}));
}

TEST(RenderOptions, HelpIsAskedForAnywhereOnTheLine)
{
	// The last line shows that help wins over an unknown option before it, the one before that
	// that a track already named is not kept.
	for (const std::vector<std::string> &args : {std::vector<std::string>{"-h"}, {"--help"},
						     {"-o", "x.wav", "a.ogg", "--help"}, {"--loud", "-h"}}) {
		render_options o;
		ASSERT_FALSE(parse_render_options(args, o)) << args.front();
		EXPECT_TRUE(o.help);
		EXPECT_TRUE(o.tracks.empty());
	}
}

TEST(RenderOptions, WrongCommandLinesAreRefusedByName)
{
	// With "-o" last, the missing value is reported rather than the missing output file. A setting
	// with an empty key is refused like one without an equals sign.
	const struct {
		std::vector<std::string> args;
		const char *message;
	} cases[] = {
		{{"-o", "x.wav", "--loud", "a.ogg"}, "Unknown option '--loud'"},
		{{"-o", "x.wav", "-x", "a.ogg"}, "Unknown option '-x'"},
		{{"a.ogg", "-o"}, "Option '-o' needs a value"},
		{{"-o", "x.wav", "a.ogg", "--report"}, "Option '--report' needs a value"},
		{{"-o", "x.wav", "--set", "crossfade", "a.ogg"}, "--set wants KEY=VALUE, not 'crossfade'"},
		{{"-o", "x.wav", "--set", "=1", "a.ogg"}, "--set wants KEY=VALUE, not '=1'"},
		{{"a.ogg"}, "No output file (-o OUT.wav)"},
		{{"-o", "x.wav"}, "No track files"},
	};
	for (const auto &c : cases) {
		render_options o;
		const ret_t r = parse_render_options(c.args, o);
		// Stops here on an unexpected success, since the result is dereferenced next.
		ASSERT_TRUE(r) << c.message;
		EXPECT_EQ(r->get_code(), FAIL_PARAM);
		EXPECT_EQ(r->get_message(), c.message);
	}
}

} // namespace
} // namespace qarn::render
