#pragma once

#include "qarn/log/log_tags.h"
#include "util/clock.h"
#include "util/ffl.h"
#include "util/json_ptr.h"
#include "util/ret_value.h"

#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace qarn {

// The alternative order is part of the record format the handlers read.
using log_value = std::variant<const char *, std::string, bool, float, double, int32_t, uint32_t,
			       int64_t, uint64_t, std::shared_ptr<const std::string>>;

// A named value; the key is a literal, used only by structured handlers.
struct log_kv {
	const char *key = nullptr;
	log_value value;
	int32_t precision = 2;
};

// A duration as the part "qarn_duration", read in seconds with four decimals
// ("2.0000 seconds").
log_kv make_log_kv(duration_ns duration);

// Kinds in this order: text pointer (literal, not copied), owned text,
// key/value, error value.
using log_part = std::variant<const char *, std::string, log_kv, ret_t>;

// One log record, owned by exactly one party at a time.
struct log_entry {
	static constexpr uint32_t BASE_BYTES = 640;
	static constexpr uint32_t PART_BYTES = 56;
	static constexpr uint32_t RET_BYTES = 76;
	static constexpr uint32_t SHARED_STRING_BYTES = 8;
	static constexpr size_t INLINE_PARTS = 10;

	log_tag tags = 0;
	log_severity severity = log_severity::no_severity;
	qarn_ffl ffl;
	time_point_ns time = 0;
	std::string thread;
	absl::InlinedVector<log_part, INLINE_PARTS> parts;
	uint32_t bytes = BASE_BYTES;

	bool empty() const noexcept { return parts.empty(); }

	// Appends a part and keeps the byte estimate up to date.
	void append(log_part part);

	std::string to_text() const;
	// As to_text, with the values of key/value parts in ANSI colours.
	std::string to_colored_text() const;
	json_ptr to_json() const;
	void shrink_to(uint32_t max_bytes);
};

// Shortens text to max bytes with marker in front (see log_entry::shrink_to).
void truncate_with_marker(std::string &text, size_t max, std::string_view marker);

} // namespace qarn
