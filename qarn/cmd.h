#pragma once

#include "qarn/module.h"
#include "util/ret_value.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qarn {

// Argument kinds; the number is also the alternative's index in qarn_cmd_arg_value.
enum qarn_cmd_arg_type : int32_t {
	CMD_ARG_INT = 0,
	CMD_ARG_STRING = 1,
	CMD_ARG_BOOL = 2,
	CMD_ARG_STRING_LIST = 3,
	CMD_ARG_OPTIONAL_INT = 4,
	CMD_ARG_OPTIONAL_STRING = 5,
	CMD_ARG_OPTIONAL_BOOL = 6,
	CMD_ARG_OPTIONAL_STRING_LIST = 7,
};

// Where the dispatchers run a command and who may start it.
enum qarn_cmd_flags : int32_t {
	CMD_ON_PLAYBACK_THREAD = 1,
	CMD_ON_APP_THREAD = 2,
	// May be started through the push channel.
	CMD_FROM_PUSHER = 8,
};

// One declared argument: its kind and the name the dispatchers look up.
struct qarn_cmd_arg {
	int32_t type = CMD_ARG_STRING;
	std::string name;
};

using qarn_cmd_arg_value =
	std::variant<int32_t, std::string, bool, std::vector<std::string>, std::optional<int32_t>,
		     std::optional<std::string>, std::optional<bool>,
		     std::optional<std::vector<std::string>>>;

// One value per declared argument, in declaration order.
using qarn_cmd_args = std::vector<qarn_cmd_arg_value>;

// Called once with the command's result.
using qarn_cmd_done = std::function<void(const ret_t &)>;
using qarn_cmd_handler = std::function<void(qarn_cmd_args, qarn_cmd_done)>;

struct qarn_cmd_def {
	std::string name;
	qarn_cmd_handler handler;
	int32_t flags = 0;
	std::vector<qarn_cmd_arg> args;
};

// Whether an argument of the kind may be left out; a kind that does not
// exist is a broken invariant.
bool is_param_optional(int32_t type);

// The value of the argument at index as kind T. A value that is missing or of
// another kind than the handler declared is FAIL_PARAM naming the argument.
template <typename T>
[[nodiscard]] ret_t cmd_get_arg(const qarn_cmd_args &args, size_t index, const char *name, T &out)
{
	const T *value = index < args.size() ? std::get_if<T>(&args[index]) : nullptr;
	if (value == nullptr)
		return qarn_make_ret_fmt(FAIL_PARAM, QARN_FFL, "Missing or malformed argument '%s'",
					 name != nullptr ? name : "<null>");
	out = *value;
	return {};
}

// The registry of named commands, module "cmds". It only stores and hands out
// copies of the definitions; the push-channel and web dispatchers run them.
class qarn_cmd_interface : public qarn_module_instance {
public:
	static constexpr module_id module_slot = MODULE_CMDS;
	using qarn_module_instance::qarn_module_instance;

	// A copy of the definition, or FAIL_NOT_FOUND leaving out untouched.
	[[nodiscard]] virtual ret_t get_def(const char *name, qarn_cmd_def &out) = 0;
	virtual size_t get_count() = 0;
	// index must be below get_count().
	virtual qarn_cmd_def get_def_by_index(size_t index) = 0;
	virtual void register_command(std::string name, qarn_cmd_handler handler, int32_t flags) = 0;
	virtual void register_command(std::string name, qarn_cmd_handler handler, int32_t flags,
				      qarn_cmd_arg arg) = 0;
	virtual void register_command(std::string name, qarn_cmd_handler handler, int32_t flags,
				      const qarn_cmd_arg *args, size_t count) = 0;
	// A name registered twice is a broken invariant.
	virtual void register_command(const qarn_cmd_def &def) = 0;
	// A name that is not registered is a broken invariant.
	virtual void unregister_command(const char *name) = 0;
};

class qarn_cmd final : public qarn_cmd_interface {
public:
	qarn_cmd();

	// Registers the built-in diagnostic commands.
	[[nodiscard]] ret_t qarn_init(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_shutdown(qarn_application *app) override;
	json_ptr get_json() override;

	[[nodiscard]] ret_t get_def(const char *name, qarn_cmd_def &out) override;
	size_t get_count() override;
	qarn_cmd_def get_def_by_index(size_t index) override;
	void register_command(std::string name, qarn_cmd_handler handler, int32_t flags) override;
	void register_command(std::string name, qarn_cmd_handler handler, int32_t flags,
			      qarn_cmd_arg arg) override;
	void register_command(std::string name, qarn_cmd_handler handler, int32_t flags,
			      const qarn_cmd_arg *args, size_t count) override;
	void register_command(const qarn_cmd_def &def) override;
	void unregister_command(const char *name) override;

private:
	std::mutex mutex_;
	// Sorted by name.
	std::vector<qarn_cmd_def> defs_;
};

extern const qarn_module_descriptor cmd_module_descriptor;

} // namespace qarn
