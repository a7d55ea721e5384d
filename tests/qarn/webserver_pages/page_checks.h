#pragma once

// What every page test checks a page with: texts that break markup, a
// script string or a URL when written as they stand, and xmllint's parse.

#include "tests/support/command_output.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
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
	const std::string out = command_output("xmllint --html --noout " + path + " 2>&1");
	std::filesystem::remove(path);
	// The parser knows the elements of HTML 4 only; these are HTML 5's.
	std::string kept;
	std::istringstream lines(out);
	int skip = 0;
	for (std::string line; std::getline(lines, line);) {
		for (const char *tag : {"footer", "details", "summary", "svg", "rect", "circle", "text", "bdi"})
			if (line.find(std::string("Tag ") + tag + " invalid") != std::string::npos)
				skip = 3;
		if (skip > 0)
			--skip;
		else
			kept += line + "\n";
	}
	return kept;
}

} // namespace qarn::test
