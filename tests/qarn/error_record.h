#pragma once

// The record of a device error code as a value, for assertions.

#include "qarn/interfaces/error_set_interface.h"

#include <gtest/gtest.h>

namespace qarn::test {

inline qarn_error_t error_record(qarn_error_set_interface &errors, int32_t code)
{
	qarn_error_t out;
	EXPECT_EQ(errors.get_error(code, out), nullptr) << code;
	return out;
}

} // namespace qarn::test
