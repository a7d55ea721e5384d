#pragma once

#include "util/ffl.h"
#include "util/ret_value.h"

#include <absl/functional/any_invocable.h>

#include <ostream>
#include <string>

namespace qarn {

// One node of a tree of asynchronous steps on one loop thread. A promise
// completes once it has been resolved and every promise hung under it has
// completed; it then runs its hook, hands its combined result (latest error
// first, the earlier ones as causes) to its parent and deletes itself.
// Always created with new; nobody else deletes a linked promise. No locks:
// every promise of a tree lives on the thread of the loop that runs it.
class qarn_promise {
public:
	// Free-standing: no parent.
	explicit qarn_promise(qarn_ffl ffl);
	// Hangs the promise under parent: as its child (a parent with a pending
	// child is a broken invariant) or behind its last pending child.
	qarn_promise(qarn_promise *parent, bool as_sibling, qarn_ffl ffl);
	virtual ~qarn_promise();

	qarn_promise(const qarn_promise &) = delete;
	qarn_promise &operator=(const qarn_promise &) = delete;

	// Delivers this promise's own result. May complete and delete this
	// promise and its ancestors: the caller must not touch it afterwards.
	void resolve(const ret_t &result);

	// The subtree, two blanks of indent per depth level.
	virtual void print(std::ostream &out, int depth) const;

	bool is_resolved() const noexcept { return resolved_; }
	const qarn_ffl &get_ffl() const noexcept { return ffl_; }

	// Makes child the child of parent; returns parent.
	static qarn_promise *promise_chain(qarn_promise *parent, qarn_promise *child);
	// Links promise behind the last pending sibling of first and takes its parent.
	static void promise_append_sibling(qarn_promise *first, qarn_promise *promise);

protected:
	[[nodiscard]] virtual ret_t hook(ret_t result) = 0;
	virtual void print_line(std::ostream &out) const;

private:
	void complete();
	// A child's result: into what the hook hands on while it runs.
	void take_child_result(const ret_t &result);

	qarn_promise *parent_ = nullptr;
	qarn_promise *child_ = nullptr;
	qarn_promise *prev_ = nullptr;
	qarn_promise *next_ = nullptr;
	bool resolved_ = false;
	bool hooked_ = false;
	ret_t result_;
	// What children hung by the hook delivered before it returned: a step
	// whose hook starts a request that is refused at once must not complete
	// as a success.
	ret_t from_hook_children_;
	qarn_ffl ffl_;
};

class qarn_promise_child final : public qarn_promise {
public:
	qarn_promise_child(qarn_promise *parent, qarn_ffl ffl) : qarn_promise(parent, false, ffl) {}

protected:
	[[nodiscard]] ret_t hook(ret_t result) override { return result; }
};

class qarn_promise_sibling final : public qarn_promise {
public:
	qarn_promise_sibling(qarn_promise *parent, qarn_ffl ffl) : qarn_promise(parent, true, ffl) {}

protected:
	[[nodiscard]] ret_t hook(ret_t result) override { return result; }
};

// The root of a tree: its callback receives the result of the whole tree.
class qarn_root_promise final : public qarn_promise {
public:
	using callback_t = absl::AnyInvocable<void(qarn_root_promise *, const ret_t &)>;

	qarn_root_promise(callback_t callback, qarn_ffl ffl);

protected:
	[[nodiscard]] ret_t hook(ret_t result) override;
	void print_line(std::ostream &out) const override;

private:
	callback_t callback_;
};

// A step whose function may transform the result or hang further promises
// under its own promise; the function runs at most once.
class qarn_promise_fnc_base : public qarn_promise {
public:
	using fn_t = absl::AnyInvocable<ret_t(qarn_promise *, ret_t)>;

	qarn_promise_fnc_base(qarn_promise *parent, fn_t fn, bool as_sibling, qarn_ffl ffl);

protected:
	[[nodiscard]] ret_t hook(ret_t result) override;
	void print_line(std::ostream &out) const override;

private:
	fn_t fn_;
};

class qarn_promise_fnc_child final : public qarn_promise_fnc_base {
public:
	qarn_promise_fnc_child(qarn_promise *parent, fn_t fn, qarn_ffl ffl)
		: qarn_promise_fnc_base(parent, std::move(fn), false, ffl)
	{
	}
};

class qarn_promise_fnc_sibling final : public qarn_promise_fnc_base {
public:
	qarn_promise_fnc_sibling(qarn_promise *parent, fn_t fn, qarn_ffl ffl)
		: qarn_promise_fnc_base(parent, std::move(fn), true, ffl)
	{
	}
};

// One asynchronous step below parent: step receives a new child promise to
// hang its work under and returns at once; the child is then resolved with
// that result, and done turns the child's outcome (the step's result and
// whatever completed below it) into what parent receives.
using promise_step_fn = absl::AnyInvocable<ret_t(qarn_promise *)>;
void run_in_child_promise(qarn_promise *parent, promise_step_fn step, qarn_promise_fnc_base::fn_t done,
			  qarn_ffl ffl);

// The subtree printed with depth 1, for log records.
std::string promise_to_string(const qarn_promise *promise);

} // namespace qarn
