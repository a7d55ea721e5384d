#pragma once

// Takes over as the process logger for one test and keeps every record, with
// every tag and severity enabled; restores the previous logger afterwards.

#include "qarn/log/log.h"

#include <string>
#include <vector>

namespace qarn::test {

// Keeps every record, with every tag and severity enabled, while it lives;
// restores the previous logger and masks afterwards. Captures may nest: the
// innermost one receives the records.
class captured_log {
public:
	struct record {
		log_tag tags;
		log_severity severity;
		std::string text;
		qarn_ffl ffl;
	};

	captured_log();
	~captured_log();

	captured_log(const captured_log &) = delete;
	captured_log &operator=(const captured_log &) = delete;

	std::vector<record> records();

	// The texts of the records of one tag and severity, in order.
	std::vector<std::string> texts(log_tag tag, log_severity severity);

	// Forgets the records so far; every log site starts its bound afresh.
	void clear();

private:
	struct router;

	std::vector<record> records_;
};

} // namespace qarn::test
