/*
 * Runs the life cycle of promises linked into a tree: resolve records a result, waits for pending
 * children, runs the hook and ends in complete, which unlinks the promise, passes its result up
 * and deletes it. When the last child of an already resolved parent completes, the parent is
 * resolved again, so completion climbs the tree inside one call. The hook can therefore run more
 * than once, and the derived classes give up their function on the first run.
 */
#include "qarn/util/promise.h"

#include "qarn/log/log.h"
#include "util/panic.h"

#include <fmt/printf.h>

#include <sstream>
#include <utility>

namespace qarn {

qarn_promise::qarn_promise(qarn_ffl ffl) : ffl_(ffl)
{
}

qarn_promise::qarn_promise(qarn_promise *parent, bool as_sibling, qarn_ffl ffl) : ffl_(ffl)
{
	if (parent == nullptr)
		return;
	// A sibling with no pending child to stand behind simply becomes the child.
	if (as_sibling && parent->child_ != nullptr)
		promise_append_sibling(parent->child_, this);
	else
		promise_chain(parent, this);
}

qarn_promise::~qarn_promise()
{
	if (!resolved_) {
		QARN_LOG(LOG_CORVO, log_severity::ERROR)
			.append_string(fmt::sprintf("deleting unresolved promise, FFL: '%s'", ffl_.to_string()));
	}
}

qarn_promise *qarn_promise::promise_chain(qarn_promise *parent, qarn_promise *child)
{
	if (parent->child_ != nullptr)
		qarn_panic(QARN_FFL, "Promise already have a child, and we dont allow siblings");
	parent->child_ = child;
	child->parent_ = parent;
	return parent;
}

void qarn_promise::promise_append_sibling(qarn_promise *first, qarn_promise *promise)
{
	qarn_promise *last = first;
	while (last->next_ != nullptr)
		last = last->next_;
	last->next_ = promise;
	promise->prev_ = last;
	promise->parent_ = last->parent_;
}

void qarn_promise::resolve(const ret_t &result)
{
	if (resolved_)
		qarn_panic(QARN_FFL, fmt::sprintf("Promise already resolved! %s", ffl_.to_string()));
	resolved_ = true;
	// A child that completed while the hook runs: its result joins the
	// hook's return value once the hook is done.
	if (hooked_) {
		take_child_result(result);
		return;
	}
	result_ = ret_chain_copy(result_, result);
	// The result is kept; the last child to complete calls resolve again and gets past this point.
	if (child_ != nullptr)
		return;
	// While this is set, children's results go to from_hook_children_; in result_ they would be
	// overwritten by the hook's return value below.
	hooked_ = true;
	ret_t handed_on = hook(result_);
	hooked_ = false;
	result_ = ret_chain_copy(handed_on, std::exchange(from_hook_children_, {}));
	// The hook hung new promises: wait for them.
	if (child_ != nullptr)
		return;
	complete();
}

void qarn_promise::complete()
{
	if (prev_ != nullptr)
		prev_->next_ = next_;
	if (next_ != nullptr)
		next_->prev_ = prev_;
	if (parent_ == nullptr) {
		delete this;
		return;
	}
	if (prev_ != nullptr || next_ != nullptr) {
		// child_ may point at any pending sibling, not just the first. It must stay non-null while
		// one is left, since that is what makes the parent wait.
		parent_->child_ = prev_ != nullptr ? prev_ : next_;
		parent_->take_child_result(result_);
		result_.reset();
		delete this;
		return;
	}
	// Cleared before the parent is resolved, which would otherwise see a pending child and go on
	// waiting.
	parent_->child_ = nullptr;
	if (parent_->resolved_) {
		// The last pending child reopens the waiting parent to resolve it
		// anew; that may complete and delete the parent.
		parent_->resolved_ = false;
		parent_->resolve(result_);
		delete this;
		return;
	}
	// The parent has no result of its own yet, so this one is only stored until its resolve comes.
	parent_->take_child_result(result_);
	result_.reset();
	delete this;
}

void qarn_promise::take_child_result(const ret_t &result)
{
	ret_t &into = hooked_ ? from_hook_children_ : result_;
	into = ret_chain_copy(into, result);
}

void qarn_promise::print(std::ostream &out, int depth) const
{
	for (int i = 0; i < depth; ++i)
		out << "  ";
	print_line(out);
	if (child_ != nullptr)
		child_->print(out, depth + 1);
	if (next_ != nullptr)
		next_->print(out, depth);
}

void qarn_promise::print_line(std::ostream &out) const
{
	out << fmt::sprintf("qarn_promise resolved: %d %s\n", resolved_ ? 1 : 0, ffl_.to_string());
}

qarn_root_promise::qarn_root_promise(callback_t callback, qarn_ffl ffl)
	: qarn_promise(ffl), callback_(std::move(callback))
{
}

ret_t qarn_root_promise::hook(ret_t result)
{
	// Taken out first: it runs once even when the hook runs again.
	callback_t callback = std::move(callback_);
	// Emptied explicitly, so that a later run and has_cb do not depend on what a move leaves
	// behind.
	callback_ = nullptr;
	if (callback)
		callback(this, result);
	return {};
}

void qarn_root_promise::print_line(std::ostream &out) const
{
	out << fmt::sprintf("qarn_root_promise resolved: %d has_cb: %d %s\n", is_resolved() ? 1 : 0,
			    callback_ ? 1 : 0, get_ffl().to_string());
}

qarn_promise_fnc_base::qarn_promise_fnc_base(qarn_promise *parent, fn_t fn, bool as_sibling,
					     qarn_ffl ffl)
	: qarn_promise(parent, as_sibling, ffl), fn_(std::move(fn))
{
}

ret_t qarn_promise_fnc_base::hook(ret_t result)
{
	fn_t fn = std::move(fn_);
	fn_ = nullptr;
	// On a later run, after promises hung by the function have completed, the combined result
	// passes through unchanged.
	if (!fn)
		return result;
	return fn(this, std::move(result));
}

void qarn_promise_fnc_base::print_line(std::ostream &out) const
{
	out << fmt::sprintf("qarn_promise_alloc resolved: %d has_cb: %d %s\n", is_resolved() ? 1 : 0,
			    fn_ ? 1 : 0, get_ffl().to_string());
}

void run_in_child_promise(qarn_promise *parent, promise_step_fn step, qarn_promise_fnc_base::fn_t done,
			  qarn_ffl ffl)
{
	auto *child = new qarn_promise_fnc_child(parent, std::move(done), ffl);
	// step runs before the child is resolved, so work that finishes inside step only leaves its
	// result, and work still pending holds the child back. Either way done sees the combination.
	// The child may be gone once resolve returns.
	child->resolve(step(child));
}

std::string promise_to_string(const qarn_promise *promise)
{
	std::ostringstream out;
	promise->print(out, 1);
	return out.str();
}

} // namespace qarn
