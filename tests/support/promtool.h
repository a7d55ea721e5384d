#pragma once

// promtool check metrics over an exposition text: the text must parse, and
// the only advice allowed is about the names that the player's catalogue
// fixes as they are: counters without "_total", and the task histogram whose
// name says its type.

#include "tests/support/command_output.h"
#include "tests/support/socket_peers.h"

#include <sys/wait.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qarn::test {

// Counters whose names the back end's dashboards know as they are.
inline const std::vector<std::string> &counters_named_without_total()
{
	static const std::vector<std::string> names{
		"corvo_diskcache_bytes_written", "corvo_diskcache_bytes_read", "corvo_playback_reinit",
		"corvo_played_seconds",		 "corvo_track_tag_check",      "corvo_playback_item_ended",
		"corvo_playback_item_error",	 "corvo_playback_item_started", "corvo_timeline_violations",
	};
	return names;
}

// What promtool finds wrong in text, one line each, less the allowed advice;
// none when promtool (Debian package prometheus) is not installed.
inline std::optional<std::vector<std::string>> promtool_problems(const std::string &text)
{
	const std::string promtool = find_program("promtool");
	if (promtool.empty())
		return std::nullopt;
	const scratch_dir dir;
	write_text(dir.path() / "metrics.txt", text);
	int status = 0;
	const std::string report =
		command_output(promtool + " check metrics < '" + (dir.path() / "metrics.txt").string() + "' 2>&1", &status);
	std::vector<std::string> problems;
	std::istringstream lines(report);
	for (std::string line; std::getline(lines, line);) {
		bool allowed = false;
		for (const std::string &name : counters_named_without_total())
			allowed = allowed || (line.rfind(name + " ", 0) == 0 && line.find("\"_total\" suffix") != std::string::npos);
		allowed = allowed || line == "corvo_task_time_histogram metric name should not include type 'histogram'";
		if (!allowed && !line.empty())
			problems.push_back(line);
	}
	// 0: clean; 3: advice only. Anything else did not parse.
	if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 3))
		problems.push_back("promtool exit status " + std::to_string(status));
	return problems;
}

} // namespace qarn::test
