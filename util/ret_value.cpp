/*
 * Builds, combines, filters and prints chains of failures, where each record owns its cause
 * through a shared pointer and an empty pointer means success. Combining hangs the older chain on
 * the last record of the newer one; dropping unlinks the records of a code. Records may be shared
 * between several holders, so an edit in place shows in all of their chains, and the copying
 * variants clone before they edit. The walks use raw pointers, which stay valid because the
 * caller's ret_t keeps the head, and through it the rest, alive.
 */
#include "util/ret_value.h"

#include "util/panic.h"
#include "util/thread_name.h"

#include <json-c/json_object.h>

namespace qarn {
namespace {

// The text form shows at most this many records; dropping examines at most
// this many, so a damaged (cyclic) chain cannot hang either walk.
constexpr int max_text_depth = 12;
constexpr int max_drop_depth = 100;

// Needs a non-null head; the callers rule out an empty chain first.
qarn_ret *last_record(qarn_ret *head) noexcept
{
	while (head->get_cause())
		head = head->get_cause().get();
	return head;
}

} // namespace

qarn_ret::qarn_ret(ret_code_t code, const char *message, size_t length, qarn_ffl ffl)
	: code_(code), ffl_(ffl), thread_(get_thread_name()),
	  message_(message != nullptr ? std::string(message, length) : std::string())
{
	if (code == T_OK)
		qarn_panic(QARN_FFL, "No err_code");
}

// Leaves cause_ empty; ret_clone links the copies itself.
qarn_ret::qarn_ret(clone_tag, const qarn_ret &other)
	: code_(other.code_), ffl_(other.ffl_), thread_(other.thread_), message_(other.message_)
{
}

[[nodiscard]] ret_t qarn_make_ret(ret_code_t code, qarn_ffl ffl, std::string_view message)
{
	return std::make_shared<qarn_ret>(code, message.data(), message.size(), ffl);
}

size_t ret_chain_length(const ret_t &ret) noexcept
{
	size_t n = 0;
	for (const qarn_ret *r = ret.get(); r != nullptr; r = r->get_cause().get())
		++n;
	return n;
}

bool ret_has_code(const ret_t &ret, ret_code_t code) noexcept
{
	for (const qarn_ret *r = ret.get(); r != nullptr; r = r->get_cause().get())
		if (r->get_code() == code)
			return true;
	return false;
}

bool ret_has_any_code(const ret_t &ret, std::span<const ret_code_t> codes) noexcept
{
	for (ret_code_t code : codes)
		if (ret_has_code(ret, code))
			return true;
	return false;
}

[[nodiscard]] ret_t ret_clone(const ret_t &ret)
{
	ret_t head;
	qarn_ret *tail = nullptr;
	for (const qarn_ret *r = ret.get(); r != nullptr; r = r->cause_.get()) {
		// The raw pointer is taken before copy is moved into the chain, as it becomes the tail the
		// next copy hangs on.
		auto copy = std::make_shared<qarn_ret>(qarn_ret::clone_tag{}, *r);
		qarn_ret *raw = copy.get();
		if (tail == nullptr)
			head = std::move(copy);
		else
			tail->cause_ = std::move(copy);
		tail = raw;
	}
	return head;
}

[[nodiscard]] ret_t ret_chain(const ret_t &older, ret_t &&newer)
{
	if (!older)
		return std::move(newer);
	if (!newer)
		return older;
	// newer is extended in place, while older is cloned so that later edits of the result cannot
	// reach the caller's records.
	last_record(newer.get())->cause_ = ret_clone(older);
	return std::move(newer);
}

[[nodiscard]] ret_t ret_chain_copy(const ret_t &older, const ret_t &newer)
{
	if (!older)
		return newer;
	if (!newer)
		return older;
	ret_t head = ret_clone(newer);
	last_record(head.get())->cause_ = ret_clone(older);
	return head;
}

// Copies no record: older A, B and newer C, D give C, D, A, B, made of the same objects. An empty
// side gives the other one back.
[[nodiscard]] ret_t ret_chain_move(ret_t &&older, ret_t &&newer)
{
	if (!newer)
		return std::move(older);
	if (older)
		last_record(newer.get())->cause_ = std::move(older);
	return std::move(newer);
}

[[nodiscard]] ret_t ret_chain_take_cause(ret_t &&older, const ret_t &newer)
{
	if (!older)
		return newer;
	if (!newer)
		return std::move(older);
	// newer is only borrowed, so its records are cloned before the link is added; older is handed
	// over and linked as it is.
	ret_t head = ret_clone(newer);
	last_record(head.get())->cause_ = std::move(older);
	return head;
}

// Relinks around each record with the code. Dropping X from X, Y, X, Z first moves the head to Y,
// then makes Z the cause of Y, which leaves Y, Z. When every record goes, the result is empty and
// so reads as success. Records past the first max_drop_depth stay, whatever their code.
[[nodiscard]] ret_t ret_drop_code(ret_t &&ret, ret_code_t code)
{
	ret_t head = std::move(ret);
	qarn_ret *kept = nullptr;
	qarn_ret *current = head.get();
	for (int examined = 0; current != nullptr && examined < max_drop_depth; ++examined) {
		if (current->code_ != code) {
			kept = current;
			current = current->cause_.get();
			continue;
		}
		// Take the cause before relinking: relinking may release current.
		ret_t next = current->cause_;
		if (kept == nullptr)
			head = next;
		else
			kept->cause_ = next;
		current = next.get();
	}
	return head;
}

[[nodiscard]] ret_t ret_drop_codes(ret_t &&ret, std::span<const ret_code_t> codes)
{
	ret_t result = std::move(ret);
	for (ret_code_t code : codes)
		result = ret_drop_code(std::move(result), code);
	return result;
}

[[nodiscard]] ret_t ret_drop_code_copy(const ret_t &ret, ret_code_t code)
{
	// The clone is a temporary of its own, so the edit in place leaves ret as it was.
	return ret_drop_code(ret_clone(ret), code);
}

[[nodiscard]] ret_t ret_drop_codes_copy(const ret_t &ret, std::span<const ret_code_t> codes)
{
	return ret_drop_codes(ret_clone(ret), codes);
}

std::string ret_to_string(const ret_t &ret, bool multi_line)
{
	if (!ret)
		return "T_OK";

	std::string out;
	int counter = 0;
	for (const qarn_ret *r = ret.get();;) {
		out += '[';
		out += std::to_string(counter);
		out += ": '";
		out += ret_code_name(r->get_code());
		out += "' ";
		out += r->get_ffl().to_string();
		out += " '";
		out += r->get_thread();
		out += "'  ";
		out += r->get_message();
		out += ']';
		++counter;

		const qarn_ret *cause = r->get_cause().get();
		// Caught at once, or the same record would be printed until the depth limit.
		if (cause == r) {
			out += "[!!!! FOUND SELF-REFERRING ret_t]";
			break;
		}
		if (cause == nullptr) {
			// A chain of exactly 12 records gets the marker straight after its last bracket; a
			// longer one gets it after a separator.
			if (counter == max_text_depth)
				out += "MAX_RET_RECURRING_DEPTH_REACHED";
			break;
		}
		out += multi_line ? "\n" : ", ";
		if (counter == max_text_depth) {
			out += "MAX_RET_RECURRING_DEPTH_REACHED";
			break;
		}
		r = cause;
	}
	return out;
}

json_ptr ret_to_json(const ret_t &ret)
{
	// Success is a plain string and failure an array, so a reader must expect both types.
	if (!ret)
		return json_ptr{json_object_new_string("T_OK")};

	json_ptr array{json_object_new_array()};
	for (const qarn_ret *r = ret.get(); r != nullptr; r = r->get_cause().get()) {
		const qarn_ffl &ffl = r->get_ffl();
		json_object *obj = json_object_new_object();
		json_object_object_add(obj, "func", json_object_new_string(ffl.func ? ffl.func : ""));
		json_object_object_add(obj, "file",
				       json_object_new_string(ffl.file ? path_basename(ffl.file) : ""));
		json_object_object_add(obj, "line", json_object_new_int(ffl.line));
		json_object_object_add(obj, "code",
				       json_object_new_string(std::string(ret_code_name(r->get_code())).c_str()));
		json_object_object_add(obj, "thread", json_object_new_string(r->get_thread().c_str()));
		json_object_object_add(obj, "message", json_object_new_string(r->get_message().c_str()));
		// The array takes over the reference to obj, so obj is not released here.
		json_object_array_add(array.get(), obj);
	}
	return array;
}

} // namespace qarn
