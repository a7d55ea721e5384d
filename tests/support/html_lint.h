#pragma once

// xmllint's parse of a page as the tests check every page with.

#include "tests/support/command_output.h"

#include <sstream>
#include <string>

namespace qarn::test {

// xmllint's complaints about the HTML file at path; empty when it parses
// cleanly (and a shell's complaint when xmllint cannot be run).
inline std::string html_file_complaints(const std::string &path)
{
	const std::string out = command_output("xmllint --html --noout '" + path + "' 2>&1");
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
