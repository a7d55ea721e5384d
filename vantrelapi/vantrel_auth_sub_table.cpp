// The version-5 table's pairing sub-table: each entry asks the context's
// pairing manager, which waits, bounded, for the session state service.
// The blocking pairing polls once a second until an outcome or the exit.

#include "util/clock.h"
#include "vantrelapi/managers/vantrel_auth_manager.h"
#include "vantrelapi/sub_tables.h"
#include "vantrelapi/vantrel_context.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace {

using qarn::is_valid_vantrel_context;

constexpr qarn::duration_ns PAIR_POLL = qarn::NS_PER_SEC;
constexpr const char *INVALID_CONTEXT = "Vantrel context is not valid";
constexpr const char *SHUTTING_DOWN = "pairing aborted due to shutdown";

// The shared lock keeps the manager from ending under the call. Empty
// without a manager.
template <class Fn>
auto with_auth(vantrel *context, Fn fn) -> std::optional<decltype(fn(std::declval<qarn::vantrel_auth_manager &>()))>
{
	// Declared before the lock, so it is destroyed after it: the mutex is released while the
	// context still counts an entry inside, and free_context cannot delete the context in between.
	const qarn::context_entry entry(context);
	const std::shared_lock lock(context->services_mutex);
	if (context->auth_manager == nullptr)
		return std::nullopt;
	return fn(*context->auth_manager);
}

// The pairing operations share the manager's pairing state: one host
// thread at a time, a blocking pairing from its start to its outcome.
class pairing_turn {
public:
	// The caller must have checked the context, as both members use it at once. The entry comes
	// first, so the mutex is unlocked before the entry leaves. with_auth counts a second entry
	// inside this one, which is harmless because entries are a plain count.
	explicit pairing_turn(vantrel *context) : entry_(context), turn_(context->pairing_mutex) {}

private:
	const qarn::context_entry entry_;
	const std::lock_guard<std::mutex> turn_;
};

vantrel_pair_result *pair_record(bool paired, const std::string &message, const std::string &device_id)
{
	// Both strings are heap copies, even when there is no device to name, so auth_free_pair_result
	// can free them without asking how the pairing ended.
	return new vantrel_pair_result{paired ? 1 : 0, ::strdup(message.c_str()), ::strdup(paired ? device_id.c_str() : "")};
}

std::string one_line(const qarn::ret_t &result)
{
	std::string text = qarn::ret_to_string(result);
	for (char &c : text)
		if (c == '\n')
			c = ' ';
	return text;
}

int32_t auth_is_paired(vantrel *context)
{
	if (!is_valid_vantrel_context(context))
		return 0;
	// An invalid context and a missing manager both read as not paired; the host cannot tell them
	// apart here.
	return with_auth(context, [](qarn::vantrel_auth_manager &m) { return m.is_paired() ? 1 : 0; }).value_or(0);
}

qarn::ret_t start_pairing(vantrel *context, const char *code)
{
	// A ret_t that tests true is a failure, so callers can use the result directly as a condition.
	if (code == nullptr)
		return qarn::qarn_make_ret(qarn::FAIL, QARN_FFL, "No pairing code");
	return with_auth(context, [code](qarn::vantrel_auth_manager &m) { return m.pair(code); })
		.value_or(qarn::qarn_make_ret(qarn::FAIL_SHUTTING_DOWN, QARN_FFL, "The player has exited"));
}

int32_t auth_initiate_pair_with_code(vantrel *context, const char *code)
{
	if (!is_valid_vantrel_context(context))
		return 1;
	const pairing_turn turn(context);
	// LT keeps the result as the context's last error and turns it into 0 for success or 1 for
	// failure. The function name is given by hand, so the log shows this name instead of the local
	// one.
	return qarn::LT(context, start_pairing(context, code),
			qarn::qarn_ffl{__FILE__, "vantrel_initiate_pair_with_code", __LINE__, nullptr});
}

// Null while the outcome is still open.
vantrel_pair_result *pair_outcome(vantrel *context)
{
	// A negative code means still open, 0 means paired, and a positive one means the pairing
	// failed with the state's message. A missing manager or a failed query is also a final
	// outcome, so a poll loop ends on it.
	qarn::pair_state state;
	const std::optional<qarn::ret_t> asked =
		with_auth(context, [&state](qarn::vantrel_auth_manager &m) { return m.fill_pair_result(state); });
	if (!asked)
		return pair_record(false, SHUTTING_DOWN, {});
	if (*asked)
		return pair_record(false, one_line(*asked), {});
	if (state.code < 0)
		return nullptr;
	return pair_record(state.code == 0, state.message, state.device_id);
}

vantrel_pair_result *auth_get_pair_result(vantrel *context)
{
	if (!is_valid_vantrel_context(context))
		return pair_record(false, INVALID_CONTEXT, {});
	// While another thread is in auth_pair, this waits until that pairing has its outcome.
	const pairing_turn turn(context);
	return pair_outcome(context);
}

void auth_free_pair_result(vantrel_pair_result *result)
{
	if (result == nullptr)
		return;
	// The strings came from strdup and the record from new, so each goes back its own way, strings
	// first.
	std::free(result->message);
	std::free(result->device_id);
	delete result;
}

vantrel_pair_result *auth_pair(vantrel *context, const char *code)
{
	if (!is_valid_vantrel_context(context))
		return pair_record(false, INVALID_CONTEXT, {});
	const pairing_turn turn(context);
	// A failed start is told only in the record; unlike auth_initiate_pair_with_code, it does not
	// become the context's last error.
	if (qarn::ret_t failed = start_pairing(context, code))
		return pair_record(false, one_line(failed), {});
	for (;;) {
		if (context->exited.load() != 0)
			return pair_record(false, SHUTTING_DOWN, {});
		if (vantrel_pair_result *result = pair_outcome(context))
			return result;
		// The turn is held while sleeping, so no other pairing can start, but the services lock is
		// not: with_auth takes it anew for each poll, which lets the manager end in between.
		qarn::qarn_sleep(PAIR_POLL);
	}
}

void auth_unpair(vantrel *context)
{
	if (!is_valid_vantrel_context(context))
		return;
	const pairing_turn turn(context);
	(void)with_auth(context, [](qarn::vantrel_auth_manager &m) { return m.unpair(); });
}

vantrel_soundzone *auth_get_soundzone(vantrel *context)
{
	if (!is_valid_vantrel_context(context))
		return nullptr;
	std::string id;
	std::string name;
	const std::optional<qarn::ret_t> asked =
		with_auth(context, [&](qarn::vantrel_auth_manager &m) { return m.get_soundzone(id, name); });
	// The empty case is tested first because the result may only be read when a manager answered.
	// Both cases give the host null.
	if (!asked || *asked)
		return nullptr;
	return new vantrel_soundzone{::strdup(id.c_str()), ::strdup(name.c_str())};
}

void auth_free_soundzone(vantrel_soundzone *zone)
{
	if (zone == nullptr)
		return;
	std::free(zone->id);
	std::free(zone->name);
	delete zone;
}

int32_t auth_get_auth_status(vantrel *context)
{
	if (!is_valid_vantrel_context(context))
		return qarn::VANTREL_AUTH_STATUS_UNKNOWN;
	return with_auth(context, [](qarn::vantrel_auth_manager &m) { return m.get_auth_status(); })
		.value_or(qarn::VANTREL_AUTH_STATUS_UNKNOWN);
}

} // namespace

namespace qarn {

// The entries are matched to the table's fields by position, so their order must follow the
// struct's declaration.
const vantrel_auth_api AUTH_API = {
	auth_is_paired,	    auth_initiate_pair_with_code, auth_get_pair_result, auth_free_pair_result, auth_pair,
	auth_unpair,	    auth_get_soundzone,		  auth_free_soundzone,	auth_get_auth_status,
};

} // namespace qarn
