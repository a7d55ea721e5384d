#pragma once

#include "qarn/log/log_handler_interface.h"

#include <memory>

namespace qarn {

// One line per record on standard output, in ANSI colours when standard
// output was a terminal at construction.
class console_log_handler final : public qarn_log_handler_interface {
public:
	explicit console_log_handler(bool use_colors) : colors(use_colors) {}

	const char *get_name() const override { return "console"; }
	void log(const log_entry &entry, bool thread_running) override;
	json_ptr get_status() override;

private:
	const bool colors;
};

std::unique_ptr<console_log_handler> create_console_log_handler();

} // namespace qarn
