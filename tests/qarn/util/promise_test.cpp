/*
 * Checks trees of promises, in which a node completes once it is resolved and the nodes below it
 * are done, and hands its result to its parent until the root calls back. Errors are chained, with
 * the latest at the head and earlier ones as its causes, and messages() lists such a chain for
 * comparison. Nodes are created with new and release themselves when they complete, so the tests
 * keep raw pointers, resolve a node once and don't touch it afterwards. Steps with a function can
 * replace a result or hang more work below themselves.
 */
#include "qarn/util/promise.h"
#include "tests/support/log_search.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace qarn {
namespace {

// What a root's callback saw.
struct outcome {
	// Counted rather than kept as a flag, so that a second callback would be noticed.
	int calls = 0;
	ret_t result;
};

// The callback holds a reference to seen, so the outcome has to outlive the root.
qarn_root_promise *make_root(outcome &seen)
{
	return new qarn_root_promise(
		[&seen](qarn_root_promise *, const ret_t &r) {
			++seen.calls;
			seen.result = r;
		},
		QARN_FFL);
}

// Runs from the head of the chain to the oldest cause; a success has no entry and gives an empty
// list.
std::vector<std::string> messages(const ret_t &r)
{
	std::vector<std::string> out;
	for (const qarn_ret *p = r.get(); p != nullptr; p = p->get_cause().get())
		out.push_back(p->get_message());
	return out;
}

TEST(Promise, RootWithoutChildrenCallsBackOnceAtResolve)
{
	outcome seen;
	make_root(seen)->resolve({});
	EXPECT_EQ(seen.calls, 1);
	// An empty result means success.
	EXPECT_FALSE(seen.result);
}

TEST(Promise, RootWaitsForEverySiblingAndHeadsTheLatestError)
{
	outcome seen;
	auto *root = make_root(seen);
	auto *a = new qarn_promise_sibling(root, QARN_FFL);
	auto *b = new qarn_promise_sibling(root, QARN_FFL);
	auto *c = new qarn_promise_sibling(root, QARN_FFL);
	// Resolving the root first only marks its own part as done; the callback waits for the three
	// siblings.
	root->resolve({});
	EXPECT_EQ(seen.calls, 0);
	a->resolve(QARN_RET(FAIL_NOT_FOUND, "first"));
	b->resolve({});
	EXPECT_EQ(seen.calls, 0);
	c->resolve(QARN_RET(FAIL_TIMEOUT, "third"));
	EXPECT_EQ(seen.calls, 1);
	// The success of b adds nothing to the chain, and "third" came after "first", so it is the
	// head.
	EXPECT_EQ(messages(seen.result), (std::vector<std::string>{"third", "first"}));
}

TEST(Promise, SiblingsCompletingInAnyOrderAllReachTheRoot)
{
	outcome seen;
	auto *root = make_root(seen);
	std::vector<qarn_promise *> kids;
	for (int i = 0; i < 4; ++i)
		kids.push_back(new qarn_promise_sibling(root, QARN_FFL));
	kids[2]->resolve(QARN_RET(FAIL, "2"));
	kids[0]->resolve(QARN_RET(FAIL, "0"));
	root->resolve({});
	kids[3]->resolve(QARN_RET(FAIL, "3"));
	EXPECT_EQ(seen.calls, 0);
	kids[1]->resolve(QARN_RET(FAIL, "1"));
	EXPECT_EQ(seen.calls, 1);
	// The chain follows the order of the resolve calls, 2, 0, 3, 1, read backwards. The order of
	// creation plays no part, and neither does the moment at which the root itself was resolved.
	EXPECT_EQ(messages(seen.result), (std::vector<std::string>{"1", "3", "0", "2"}));
}

TEST(Promise, ChildrenDoneBeforeTheParentLetItCompleteAtItsOwnResolve)
{
	outcome seen;
	auto *root = make_root(seen);
	auto *parent = new qarn_promise_child(root, QARN_FFL);
	auto *x = new qarn_promise_sibling(parent, QARN_FFL);
	auto *y = new qarn_promise_sibling(parent, QARN_FFL);
	x->resolve(QARN_RET(FAIL, "x"));
	y->resolve({});
	root->resolve({});
	// Both children of parent are done, but parent itself is not resolved yet and so still holds
	// back the root.
	EXPECT_EQ(seen.calls, 0);
	parent->resolve(QARN_RET(FAIL_BUSY, "own"));
	EXPECT_EQ(seen.calls, 1);
	// The parent's own error arrives after that of x and therefore goes in front of it.
	EXPECT_EQ(messages(seen.result), (std::vector<std::string>{"own", "x"}));
}

TEST(Promise, ASiblingUnderAParentWithoutChildrenBecomesItsChild)
{
	outcome seen;
	auto *root = make_root(seen);
	// The sibling form needs no existing child, so callers that add several nodes in a loop don't
	// have to treat the first one differently.
	auto *only = new qarn_promise_sibling(root, QARN_FFL);
	root->resolve({});
	only->resolve(QARN_RET(FAIL, "only"));
	EXPECT_EQ(messages(seen.result), (std::vector<std::string>{"only"}));
}

// The function runs inside resolve() and gets the resolved value. What it returns takes the place
// of that value, so "input" is missing from the final chain. The child hung below self delays
// completion, and its error is put in front of the returned one.
TEST(Promise, AFunctionThatHangsAChildCompletesWithItAndRunsOnce)
{
	outcome seen;
	auto *root = make_root(seen);
	int fn_calls = 0;
	qarn_promise *hung = nullptr;
	auto *step = new qarn_promise_fnc_child(
		root,
		[&](qarn_promise *self, ret_t in) {
			++fn_calls;
			EXPECT_EQ(messages(in), (std::vector<std::string>{"input"}));
			hung = new qarn_promise_child(self, QARN_FFL);
			return QARN_RET(FAIL_BAD_DATA, "from fn");
		},
		QARN_FFL);
	root->resolve({});
	step->resolve(QARN_RET(FAIL, "input"));
	// Must stop the test here if the function has not run during resolve(), since hung is used
	// below.
	ASSERT_NE(hung, nullptr);
	EXPECT_EQ(seen.calls, 0);
	hung->resolve(QARN_RET(FAIL_NOT_FOUND, "from child"));
	EXPECT_EQ(fn_calls, 1);
	EXPECT_EQ(seen.calls, 1);
	EXPECT_EQ(messages(seen.result), (std::vector<std::string>{"from child", "from fn"}));
}

// A hook that starts work which ends at once (a request refused before it is
// sent) still hands that outcome on: the step does not complete as a success.
TEST(Promise, WhatChildrenOfTheHookDeliverBeforeItReturnsIsHandedOn)
{
	struct hook_case {
		const char *name;
		bool hook_fails;
		// Children the hook hangs as siblings; those resolved at once come
		// first, the rest are resolved after the hook returned.
		std::vector<const char *> at_once;
		// Matched by index with the promises left pending once the hook has returned.
		std::vector<const char *> later;
		// The chain the root should see, latest error first; a null entry in at_once stands for a
		// success and adds nothing.
		std::vector<std::string> expected;
	};
	const std::vector<hook_case> cases{
		{"one child refused at once", false, {"refused"}, {}, {"refused"}},
		{"a failing hook and a child refused at once", true, {"refused"}, {}, {"refused", "hook value"}},
		{"two at once", false, {"first", "second"}, {}, {"second", "first"}},
		{"one at once, one later", false, {"at once"}, {"later"}, {"later", "at once"}},
		{"one at once that succeeded", true, {nullptr}, {}, {"hook value"}},
	};
	for (const hook_case &c : cases) {
		SCOPED_TRACE(c.name);
		outcome seen;
		auto *root = make_root(seen);
		std::vector<qarn_promise *> pending;
		auto *step = new qarn_promise_fnc_child(
			root,
			[&](qarn_promise *self, ret_t) {
				std::vector<qarn_promise *> now;
				// All the children are hung before the first one is resolved, so the hook has
				// several open at the time when results start to arrive.
				for (size_t i = 0; i < c.at_once.size() + c.later.size(); ++i) {
					auto *kid = new qarn_promise_sibling(self, QARN_FFL);
					(i < c.at_once.size() ? now : pending).push_back(kid);
				}
				// These results arrive while the hook is still running, before its own return
				// value is known. They must still end up in front of that value: "refused" before
				// "hook value".
				for (size_t i = 0; i < now.size(); ++i)
					now[i]->resolve(c.at_once[i] != nullptr ? QARN_RET(FAIL, "%s", c.at_once[i]) : ret_t{});
				return c.hook_fails ? QARN_RET(FAIL_BUSY, "hook value") : ret_t{};
			},
			QARN_FFL);
		step->resolve({});
		root->resolve({});
		// With nothing left pending the step is already complete, so resolving the root is the
		// last thing it waited for.
		EXPECT_EQ(seen.calls, c.later.empty() ? 1 : 0);
		for (size_t i = 0; i < pending.size(); ++i)
			pending[i]->resolve(QARN_RET(FAIL, "%s", c.later[i]));
		EXPECT_EQ(seen.calls, 1);
		EXPECT_EQ(messages(seen.result), c.expected);
	}
}

TEST(Promise, AFreeStandingPromiseRunsItsHookAndGoesAway)
{
	int hook_calls = 0;
	// Without a parent nobody receives the result, but the hook must still run. The promise is not
	// deleted here because it ends its own life at resolve.
	auto *lonely = new qarn_promise_fnc_child(
		nullptr,
		[&](qarn_promise *, ret_t r) {
			++hook_calls;
			return r;
		},
		QARN_FFL);
	lonely->resolve(QARN_RET(FAIL, "nobody hears"));
	EXPECT_EQ(hook_calls, 1);
}

TEST(Promise, DeletingAnUnresolvedPromiseIsLogged)
{
	test::captured_log logs;
	// Deletes a promise by hand without resolving it, the case that the destructor reports
	// together with the place of creation.
	delete new qarn_promise_child(nullptr, QARN_FFL);
	EXPECT_EQ(test::count_containing(logs, "deleting unresolved promise, FFL: 'TestBody promise_test.cpp:"), 1u);
}

TEST(Promise, PrintIndentsTheSubtree)
{
	outcome seen;
	auto *root = make_root(seen);
	std::vector<qarn_promise *> kids;
	kids.push_back(new qarn_promise_sibling(root, QARN_FFL));
	kids.push_back(new qarn_promise_fnc_sibling(root, [](qarn_promise *, ret_t r) { return r; }, QARN_FFL));
	kids.push_back(new qarn_promise_sibling(root, QARN_FFL));

	// One level is two spaces, and children are printed one level deeper than their parent: at
	// depth 1 the root has two and its children four.
	for (int depth : {0, 1}) {
		std::ostringstream out;
		root->print(out, depth);
		std::istringstream lines(out.str());
		std::vector<std::string> got;
		for (std::string line; std::getline(lines, line);)
			got.push_back(line);
		ASSERT_EQ(got.size(), 4u);
		const std::string pad(2 * depth, ' ');
		// rfind with position 0 tests only whether the line starts with the text, so whatever
		// follows the prefix is left open.
		EXPECT_EQ(got[0].rfind(pad + "qarn_root_promise resolved: 0 has_cb: 1 ", 0), 0u) << got[0];
		EXPECT_EQ(got[1].rfind(pad + "  qarn_promise resolved: 0 ", 0), 0u) << got[1];
		EXPECT_EQ(got[2].rfind(pad + "  qarn_promise_alloc resolved: 0 has_cb: 1 ", 0), 0u) << got[2];
		EXPECT_EQ(got[3].rfind(pad + "  qarn_promise resolved: 0 ", 0), 0u) << got[3];
	}
	// Printed on its own, a child of the root still has the indent of its level.
	EXPECT_EQ(promise_to_string(kids[0]).rfind("  qarn_promise resolved: 0 ", 0), 0u);

	// Resolves the whole tree, so that the promises complete and are released rather than left
	// behind.
	root->resolve({});
	for (auto *kid : kids)
		kid->resolve({});
	EXPECT_EQ(seen.calls, 1);
}

TEST(PromiseDeath, BrokenInvariantsPanic)
{
	// The threadsafe style runs the statement in a freshly started process, at the price of
	// running the test again up to that point.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(
		{
			outcome seen;
			// Still waiting for its child, so still alive for a second call.
			auto *root = make_root(seen);
			new qarn_promise_child(root, QARN_FFL);
			root->resolve({});
			root->resolve({});
		},
		"Promise already resolved! ");
	// The child form insists on being the only one below its parent; further nodes have to use the
	// sibling form.
	EXPECT_DEATH(
		{
			outcome seen;
			auto *root = make_root(seen);
			new qarn_promise_child(root, QARN_FFL);
			new qarn_promise_child(root, QARN_FFL);
		},
		"Promise already have a child, and we dont allow siblings");
}

TEST(Promise, AChildStepHandsItsOutcomeThroughTheCompletion)
{
	// A step that fails at once: the completion sees that failure.
	outcome seen;
	auto *root = make_root(seen);
	std::vector<std::string> completed;
	run_in_child_promise(
		root, [](qarn_promise *) { return QARN_RET(FAIL_MISS_DATA, "no request"); },
		[&](qarn_promise *, ret_t r) {
			completed.push_back(ret_to_string(r));
			return r;
		},
		QARN_FFL);
	// The completion has run already, before the root is resolved, because the step failed without
	// leaving any work behind.
	EXPECT_EQ(completed.size(), 1u);
	root->resolve({});
	EXPECT_EQ(messages(seen.result), (std::vector<std::string>{"no request"}));

	// A step that hangs work below its child completes when that work does.
	outcome later;
	root = make_root(later);
	qarn_promise *work = nullptr;
	// The step returns success but leaves work below its child, so the completion has to wait for
	// that work.
	run_in_child_promise(
		root,
		[&](qarn_promise *child) {
			work = new qarn_promise_child(child, QARN_FFL);
			return ret_t{};
		},
		[](qarn_promise *, ret_t r) { return ret_chain(r, QARN_RET(FAIL, "seen by the completion")); }, QARN_FFL);
	root->resolve({});
	EXPECT_EQ(later.calls, 0);
	work->resolve(QARN_RET(FAIL_TIMEOUT, "late"));
	// The completion puts its own error in front of the one it receives. "late" behind it shows
	// that the completion ran after the work had ended; otherwise "late" would be the head.
	EXPECT_EQ(messages(later.result), (std::vector<std::string>{"seen by the completion", "late"}));
}

} // namespace
} // namespace qarn
