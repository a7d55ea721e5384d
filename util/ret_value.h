#pragma once

#include "util/ffl.h"
#include "util/json_ptr.h"
#include "util/ret_code.h"

#include <fmt/printf.h>

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qarn {

class qarn_ret;

// The result of every fallible operation: empty means success.
using ret_t = std::shared_ptr<qarn_ret>;

// One failure of a chain that runs from the newest failure to its root cause.
class qarn_ret {
public:
	// Code T_OK is a broken invariant and panics: success is an empty ret_t.
	qarn_ret(ret_code_t code, const char *message, size_t length, qarn_ffl ffl);

	ret_code_t get_code() const noexcept { return code_; }
	const qarn_ffl &get_ffl() const noexcept { return ffl_; }
	const std::string &get_thread() const noexcept { return thread_; }
	const std::string &get_message() const noexcept { return message_; }
	[[nodiscard]] ret_t get_cause() const noexcept { return cause_; }

private:
	struct clone_tag {};

	friend ret_t ret_clone(const ret_t &);
	friend ret_t ret_drop_code(ret_t &&, ret_code_t);
	friend ret_t ret_chain(const ret_t &, ret_t &&);
	friend ret_t ret_chain_copy(const ret_t &, const ret_t &);
	friend ret_t ret_chain_move(ret_t &&, ret_t &&);
	friend ret_t ret_chain_take_cause(ret_t &&, const ret_t &);

public:
	// Copies one record without its cause, keeping the original thread name.
	qarn_ret(clone_tag, const qarn_ret &other);

private:
	ret_code_t code_;
	qarn_ffl ffl_;
	std::string thread_;
	std::string message_;
	ret_t cause_;
};

[[nodiscard]] ret_t qarn_make_ret(ret_code_t code, qarn_ffl ffl, std::string_view message = {});

template <typename... Args>
[[nodiscard]] ret_t qarn_make_ret_fmt(ret_code_t code, qarn_ffl ffl, const char *format, const Args &...args)
{
	return qarn_make_ret(code, ffl, fmt::sprintf(format, args...));
}

size_t ret_chain_length(const ret_t &ret) noexcept;
bool ret_has_code(const ret_t &ret, ret_code_t code) noexcept;
bool ret_has_any_code(const ret_t &ret, std::span<const ret_code_t> codes) noexcept;
inline bool ret_has_any_code(const ret_t &ret, std::initializer_list<ret_code_t> codes) noexcept
{
	return ret_has_any_code(ret, std::span<const ret_code_t>{codes.begin(), codes.size()});
}

// Combining: the older result first, the newer second; the newer heads the result.
[[nodiscard]] ret_t ret_chain(const ret_t &older, ret_t &&newer);
[[nodiscard]] ret_t ret_chain_copy(const ret_t &older, const ret_t &newer);
[[nodiscard]] ret_t ret_chain_move(ret_t &&older, ret_t &&newer);
[[nodiscard]] ret_t ret_chain_take_cause(ret_t &&older, const ret_t &newer);

[[nodiscard]] ret_t ret_clone(const ret_t &ret);
[[nodiscard]] ret_t ret_drop_code(ret_t &&ret, ret_code_t code);
[[nodiscard]] ret_t ret_drop_codes(ret_t &&ret, std::span<const ret_code_t> codes);
[[nodiscard]] ret_t ret_drop_code_copy(const ret_t &ret, ret_code_t code);
[[nodiscard]] ret_t ret_drop_codes_copy(const ret_t &ret, std::span<const ret_code_t> codes);

inline ret_code_t ret_code(const ret_t &ret) noexcept
{
	return ret ? ret->get_code() : T_OK;
}

std::string ret_to_string(const ret_t &ret, bool multi_line = false);
json_ptr ret_to_json(const ret_t &ret);

} // namespace qarn

// The usual way to make a failure at the current place.
#define QARN_RET(code, ...) (::qarn::qarn_make_ret_fmt((code), QARN_FFL, __VA_ARGS__))
