#pragma once

#include "util/json_ptr.h"

#include <cstdint>
#include <string>

namespace qarn {

// A source place. The texts are literals of static lifetime, so a place can be
// copied into records that outlive the code that made it.
struct qarn_ffl {
	const char *file = nullptr;
	const char *func = nullptr;
	int32_t line = 0;
	const char *tag = nullptr;

	// Empty when the place is unknown (no function, no file or line 0).
	std::string to_string() const;
	json_ptr to_json() const;

	friend bool operator<(const qarn_ffl &a, const qarn_ffl &b) noexcept;
};

// The part of a path after its last '/' or '\'; null stays null.
const char *path_basename(const char *path) noexcept;

} // namespace qarn

#define QARN_FFL (::qarn::qarn_ffl{__FILE__, __func__, __LINE__, nullptr})
#define QARN_FFL_TAG(tag_text) (::qarn::qarn_ffl{__FILE__, __func__, __LINE__, tag_text})
