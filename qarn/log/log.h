#pragma once

// The log call. A site tests the enabled-tag mask of its severity before it
// builds anything, so a disabled call costs one load, one AND and a branch:
//
//   QARN_LOG(LOG_CORVO, log_severity::NOTICE).append_cstr("Bad duration: ").append_string(text);
//
// The record is submitted when the statement ends. Each site is bounded by
// its own log_site_bound (qarn/log/log_site_bound.h), tested only when the
// level is on.

#include "qarn/log/log_entry.h"
#include "qarn/log/log_site_bound.h"

#include <fmt/printf.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>

namespace qarn {

// Receiver of finished records. log() takes the record out of the pointer when
// it accepts it; a record left in the pointer stays the caller's.
class qarn_logger_interface {
public:
	virtual ~qarn_logger_interface() = default;
	virtual void log(std::unique_ptr<log_entry> &entry) noexcept = 0;
};

struct global_log_state_t {
	std::atomic<qarn_logger_interface *> logger;
	std::array<std::atomic<uint64_t>, LOG_SEVERITY_COUNT> enabled_tags;
};

extern global_log_state_t global_log_state;

// Sites pass a constant severity, so the range check folds away and a
// disabled call stays one load, one AND and a branch.
inline bool log_enabled(log_tag tags, log_severity severity) noexcept
{
	const auto index = static_cast<size_t>(severity);
	return index < LOG_SEVERITY_COUNT &&
	       (global_log_state.enabled_tags[index].load(std::memory_order_relaxed) & tags) != 0;
}

// Fills one record and submits it to the current logger when destroyed.
class log_builder {
public:
	log_builder(log_tag tags, log_severity severity, qarn_ffl ffl);
	log_builder(log_tag tags, log_severity severity, qarn_ffl ffl, std::string message);
	// A record whose first part is a printf-style format filled with the
	// values, for sites whose line is one formatted text.
	template <typename... Args>
	static log_builder log_builder_fmt(log_tag tags, log_severity severity, qarn_ffl ffl, const char *format,
					   const Args &...args)
	{
		return log_builder(tags, severity, ffl, fmt::sprintf(format, args...));
	}
	log_builder(log_builder &&) noexcept = default;
	log_builder &operator=(log_builder &&) = delete;
	~log_builder();

	log_builder &append_cstr(const char *text);
	log_builder &append_string(std::string text);
	log_builder &append_bool(bool value);
	log_builder &append_uint(uint32_t value);
	log_builder &append_kv(log_kv kv);
	log_builder &append_ret(const ret_t &ret);
	log_builder &append_ffl(const qarn_ffl &ffl);
	log_builder &append_function(const std::function<void(log_builder &)> &fn);

private:
	std::unique_ptr<log_entry> entry_;
};

// The WARN record, under the tag corvo, of count records lost: lead (such
// as "Dropped "), the count and why, at the place that counted them (the
// log buffer's reader, the hand-over). Made, not logged, by the one who
// counted them, for a record logged there would only be lost the same way.
log_entry lost_records_entry(const char *lead, uint64_t count, const char *why, const qarn_ffl &place);

// Logs a bare result when enabled (and, with a site's bound, when the bound
// admits it); returns its code either way.
ret_code_t log_ret(const ret_t &ret, log_tag tags, log_severity severity, qarn_ffl ffl);
ret_code_t log_ret(const ret_t &ret, log_tag tags, log_severity severity, qarn_ffl ffl, log_site_bound &bound);
// As log_ret, but a success makes no record: for the callers that only
// report what went wrong, so a success never shows as an ERROR "T_OK".
ret_code_t log_failure(const ret_t &ret, log_tag tags, log_severity severity, qarn_ffl ffl, log_site_bound &bound);

} // namespace qarn

// A loop rather than if/else, so the macro under an unbraced if cannot
// capture that if's else.
#define QARN_LOG(tags, severity)                                                                          \
	for (bool qarn_log_enabled_ = ::qarn::log_enabled((tags), (severity)) &&                          \
				      QARN_LOG_SITE_BOUND().admit((tags), (severity), QARN_FFL);      \
	     qarn_log_enabled_; qarn_log_enabled_ = false)                                                \
		::qarn::log_builder((tags), (severity), QARN_FFL)

// A record of a site that many callers share, bounded by log_keyed_bound
// per caller: caller is the key that tells one from another (see
// log_caller_key, log_name_key; an object's address for a timer, a request
// or a socket), place the place its count names. QARN_LOG_KEYED_SITE_BOUND
// gives the site a bound of its own.
#define QARN_LOG_KEYED(bound, caller, place, tags, severity)                                                  \
	for (bool qarn_log_enabled_ = ::qarn::log_enabled((tags), (severity)) &&                              \
				      (bound).admit((caller), (tags), (severity), (place));                    \
	     qarn_log_enabled_; qarn_log_enabled_ = false)                                                    \
		::qarn::log_builder((tags), (severity), QARN_FFL)

#define QARN_LOG_RET(ret, tags, severity) \
	(::qarn::log_ret((ret), (tags), (severity), QARN_FFL, QARN_LOG_SITE_BOUND()))
#define QARN_LOG_FAILURE(ret, tags, severity) \
	(::qarn::log_failure((ret), (tags), (severity), QARN_FFL, QARN_LOG_SITE_BOUND()))
