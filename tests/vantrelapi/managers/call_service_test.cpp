// The blocking call across to the application loop: answers, rejections,
// refusal on the loop's own thread, and callers that give up.

#include "protos/corvo-state/playback.pb.h"
#include "tests/qarn/fake_modules.h"
#include "vantrelapi/managers/call_service.h"
#include "vantrelapi/managers/last_error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

using namespace qarn;
using namespace qarn::test;
using corvo_state::GetVolumeRequest;
using corvo_state::VolumeResponse;

namespace {

// One operation that answers at once, rejects, or keeps its answer back.
struct counting_service {
	asyncapi2::lifetime Get(GetVolumeRequest &&, asyncapi2::response_context<VolumeResponse> context)
	{
		++calls;
		if (mode == answer_mode::reject) {
			context.reject("refused");
		} else if (mode == answer_mode::resolve) {
			VolumeResponse response;
			response.set_volume(42);
			context.resolve(std::move(response));
		}
		return {};
	}

	enum class answer_mode { resolve, reject, never };
	std::atomic<answer_mode> mode{answer_mode::resolve};
	std::atomic<int> calls{0};
};

// A started application whose loop runs on a thread of its own.
class call_service_test : public app_fixture {
protected:
	void SetUp() override
	{
		app_fixture::SetUp();
		app = make_app();
		std::promise<ret_t> started;
		loop = std::thread([this, &started] {
			started.set_value(app->start());
			while (!stopping && app->loop_iteration(qarn_now(), 5 * NS_PER_MS)) {
			}
			app->shutdown_modules();
		});
		ASSERT_EQ(started.get_future().get(), nullptr);
	}
	void TearDown() override
	{
		stopping = true;
		loop.join();
		app.reset();
		app_fixture::TearDown();
	}
	call_outcome<VolumeResponse> call(int64_t timeout_ms, std::shared_ptr<call_gate> gate = nullptr)
	{
		return call_blocking(*app, service, &counting_service::Get, GetVolumeRequest{},
				     call_deadline::after(std::move(gate), timeout_ms));
	}

	std::unique_ptr<qarn_application> app;
	std::shared_ptr<counting_service> service = std::make_shared<counting_service>();
	std::atomic<bool> stopping{false};
	std::thread loop;
};

} // namespace

TEST_F(call_service_test, AnswersAndRejectionsReachTheCaller)
{
	auto answered = call(15000);
	ASSERT_EQ(answered.error, nullptr) << ret_to_string(answered.error);
	EXPECT_EQ(answered.response.volume(), 42);

	service->mode = counting_service::answer_mode::reject;
	auto refused = call(15000);
	EXPECT_EQ(ret_code(refused.error), FAIL);
	ASSERT_NE(refused.error, nullptr);
	EXPECT_EQ(refused.error->get_message(), "refused");

	// On the loop's own thread the call would wait for itself.
	ret_t inside;
	ASSERT_EQ(app->post_and_wait(
			  [&] {
				  inside = call(15000).error;
				  return ret_t{};
			  },
			  QARN_FFL),
		  nullptr);
	EXPECT_EQ(ret_code(inside), FAIL_UNSUPPORTED);
	EXPECT_EQ(service->calls, 2);
}

// Eight host threads against a loop that is busy past their deadline: each
// returns after its time-out, and no job that starts after its caller gave
// up reaches the service.
TEST_F(call_service_test, CallersThatGiveUpNeverReachTheService)
{
	std::mutex mutex;
	std::condition_variable released;
	bool release = false;
	ASSERT_EQ(app->post(
			  [&] {
				  std::unique_lock lock(mutex);
				  released.wait(lock, [&] { return release; });
				  return ret_t{};
			  },
			  QARN_FFL),
		  nullptr);
	std::vector<std::thread> hosts;
	std::vector<ret_code_t> codes(8, T_OK);
	for (size_t i = 0; i < codes.size(); ++i)
		hosts.emplace_back([&, i] { codes[i] = ret_code(call(50).error); });
	for (auto &host : hosts)
		host.join();
	{
		std::lock_guard lock(mutex);
		release = true;
	}
	released.notify_all();
	ASSERT_EQ(app->post_and_wait([] { return ret_t{}; }, QARN_FFL), nullptr);
	for (ret_code_t code : codes)
		EXPECT_EQ(code, FAIL_TIMEOUT);
	EXPECT_EQ(service->calls, 0);

	// The next call has a context of its own.
	EXPECT_EQ(call(15000).response.volume(), 42);
}

// The loop stops with callers waiting on a service that never answers: they
// leave as the gate closes, long before their time-out, and a caller that
// comes later is turned away without reaching the service.
TEST_F(call_service_test, ACloseOfTheGateEndsEveryWaitAtOnce)
{
	service->mode = counting_service::answer_mode::never;
	auto gate = std::make_shared<call_gate>();
	std::vector<std::thread> hosts;
	std::vector<ret_code_t> codes(4, T_OK);
	std::atomic<int> left{0};
	for (size_t i = 0; i < codes.size(); ++i)
		hosts.emplace_back([&, i] {
			codes[i] = ret_code(call(600000, gate).error);
			++left;
		});
	while (service->calls.load() < static_cast<int>(codes.size()))
		std::this_thread::yield();
	EXPECT_EQ(left.load(), 0);
	gate->close();
	for (auto &host : hosts)
		host.join();
	for (ret_code_t code : codes)
		EXPECT_EQ(code, FAIL_SHUTTING_DOWN);
	EXPECT_EQ(ret_code(call(600000, gate).error), FAIL_SHUTTING_DOWN);
	EXPECT_EQ(service->calls.load(), static_cast<int>(codes.size()));
}

TEST(CallSync, TakesOnlyAnAnswerGivenBeforeTheOperationReturns)
{
	counting_service service;
	EXPECT_EQ(call_sync(service, &counting_service::Get, GetVolumeRequest{}).response.volume(), 42);
	service.mode = counting_service::answer_mode::never;
	auto late = call_sync(service, &counting_service::Get, GetVolumeRequest{});
	ASSERT_NE(late.error, nullptr);
	EXPECT_EQ(late.error->get_message(), "Response did not arrive synchronously");
}

TEST(AwaitableContext, TheLastAnswerBeforeTheWaitWins)
{
	awaitable_response_context<VolumeResponse> context;
	VolumeResponse first, second;
	first.set_volume(1);
	second.set_volume(2);
	context.resolve(std::move(first));
	context.resolve(std::move(second));
	EXPECT_EQ(context.await(call_deadline::after(nullptr, 0)).response.volume(), 2);
	context.resolve(VolumeResponse{});
	context.reject("gone");
	EXPECT_EQ(ret_code(context.await(call_deadline::after(nullptr, 0)).error), FAIL);
	EXPECT_EQ(ret_code(context.await(call_deadline::after(nullptr, 0)).error), FAIL_TIMEOUT);
	corvo_state::PlayingResponse other;
	context.resolve(std::move(other));
	EXPECT_EQ(ret_code(context.await(call_deadline::after(nullptr, 0)).error), FAIL) << "a message of another type is no answer";
}

TEST(LastError, RecordsTheHostsStatusAndKeepsTheLatest)
{
	vantrel_last_error last;
	EXPECT_EQ(last.record({}, "f.cpp", "entry", 1), 0);
	EXPECT_EQ(last.record(QARN_RET(FAIL_PARAM, "bad"), nullptr, nullptr, 2), 1);
	EXPECT_EQ(last.record({}, "f.cpp", "entry", 3), 0);

	std::atomic<uint8_t> started{0};
	int context = 0;
	EXPECT_EQ(is_valid_vantrel_context(nullptr, &started), 0);
	EXPECT_EQ(is_valid_vantrel_context(&context, &started), 0);
	started = 1;
	EXPECT_EQ(is_valid_vantrel_context(&context, &started), 1);
	EXPECT_EQ(is_valid_music_source(nullptr), 0);
	EXPECT_EQ(is_valid_vantrel_options(&context), 1);
}
