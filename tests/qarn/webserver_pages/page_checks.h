#pragma once

// What every page test checks a page with: texts that break markup, a
// script string or a URL when written as they stand, and xmllint's parse.

#include "tests/support/html_lint.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

namespace qarn::test {

inline const char *const HOSTILE[] = {
	"a'b\"c",
	"<script>alert(1)</script>",
	"x');alert(1);('",
	"&amp;<b>",
	// Decoded back by the browser inside an attribute, it ends a script string.
	"x\"+alert(1)+\"",
	// A right-to-left override: unless isolated, it reverses the rest of its cell.
	"\u202Eexe.gpj<'",
};

// xmllint's complaints about the page; empty when it parses cleanly.
inline std::string html_errors(const std::string &page)
{
	const std::string path =
		(std::filesystem::path(::testing::TempDir()) / ("page_" + std::to_string(::getpid()) + ".html")).string();
	std::ofstream(path) << page;
	std::string out = html_file_complaints(path);
	std::filesystem::remove(path);
	return out;
}

// What browser_check.py's BIDI step found in a page: the texts holding a
// right-to-left override, those inside a <bdi> element, and of the texts
// after them in their box, those measured and those drawn left to right.
struct bidi_counts {
	int names = 0;
	int isolated = 0;
	int checked = 0;
	int ordered = 0;
};

// The counts from the script's output; nullopt when it printed none.
inline std::optional<bidi_counts> bidi_of(const std::string &out)
{
	const size_t at = out.find("bidi: ");
	bidi_counts c;
	if (at == std::string::npos ||
	    std::sscanf(out.c_str() + at, "bidi: names=%d isolated=%d checked=%d ordered=%d", &c.names, &c.isolated,
			&c.checked, &c.ordered) != 4)
		return std::nullopt;
	return c;
}

// What browser_check.py's CONTRAST step printed for css: the texts it
// measured, the lowest contrast among them and the backgrounds they stand
// on ("#ffa500,#fefefe"); nullopt when it printed none.
struct contrast_figures {
	int texts = 0;
	double least = 0;
	std::string backgrounds;
};

inline std::optional<contrast_figures> contrast_of(const std::string &out, const std::string &css)
{
	const std::string label = "contrast: " + css + " texts=";
	const size_t at = out.find(label);
	contrast_figures c;
	if (at == std::string::npos || std::sscanf(out.c_str() + at + label.size(), "%d", &c.texts) != 1)
		return std::nullopt;
	if (c.texts > 0 && std::sscanf(out.c_str() + out.find(" min=", at) + 5, "%lf", &c.least) != 1)
		return std::nullopt;
	const size_t list = out.find(" backgrounds=", at);
	if (list == std::string::npos)
		return std::nullopt;
	c.backgrounds = out.substr(list + 13, out.find('\n', list) - list - 13);
	return c;
}

// The number printed right after label ("count: form ", "width: scroll=");
// nullopt when the script printed none.
inline std::optional<long> figure_after(const std::string &out, const std::string &label)
{
	const size_t at = out.find(label);
	long value = 0;
	if (at == std::string::npos || std::sscanf(out.c_str() + at + label.size(), "%ld", &value) != 1)
		return std::nullopt;
	return value;
}

} // namespace qarn::test
