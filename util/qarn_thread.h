#pragma once

#include <functional>
#include <string>
#include <thread>

namespace qarn {

// A joinable thread that names itself before its body runs, so every record
// and crash report of the body carries the name; it reports its end through
// the thread-exit hook. Destroying it while still joinable ends the process.
class qarn_thread {
public:
	qarn_thread() = default;
	qarn_thread(std::string name, std::function<void()> body);

	qarn_thread(qarn_thread &&) noexcept = default;
	qarn_thread &operator=(qarn_thread &&) noexcept = default;

	bool joinable() const noexcept { return thread_.joinable(); }
	void join() { thread_.join(); }
	std::thread::id get_id() const noexcept { return thread_.get_id(); }

private:
	std::thread thread_;
};

} // namespace qarn
