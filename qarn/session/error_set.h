#pragma once

#include "qarn/interfaces/error_set_interface.h"
#include "qarn/module.h"
#include "util/clock.h"

#include <array>
#include <mutex>
#include <string>

namespace qarn {

// Module id 9: keeps each code's record; reports nothing to the back end.
class qarn_error_set final : public qarn_module_instance, public qarn_error_set_interface {
public:
	explicit qarn_error_set(qarn_application *app);

	qarn_error_t get_error(int32_t code) override;
	[[nodiscard]] ret_t do_clear_error(int32_t code, const std::string &message) override;
	[[nodiscard]] ret_t set_error(int32_t code, const std::string &message) override;
	[[nodiscard]] ret_t do_set_error(int32_t code, time_point_ns resolve_deadline, const std::string &message) override;

private:
	// Jobs on the application loop.
	[[nodiscard]] ret_t apply_set(int32_t code, const std::string &message, time_point_ns resolve_deadline = 0);
	[[nodiscard]] ret_t apply_clear(int32_t code, const std::string &message);

	qarn_application *app_;
	// Records are read from the request handles of every loop.
	mutable std::mutex mutex_;
	std::array<qarn_error_t, DEVICE_ERROR_SLOTS> errors_;
};

extern const qarn_module_descriptor error_module_descriptor;

} // namespace qarn
