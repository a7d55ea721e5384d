#include "qarn/log/log.h"

#include "qarn/log/basic_log_ctx.h"
#include "util/log_hook.h"
#include "util/overloaded.h"
#include "util/thread_name.h"

namespace qarn {

// Zero-filled until the initialiser below runs, so a log call made by
// earlier start-up code finds every mask zero and does nothing.
constinit global_log_state_t global_log_state{};

namespace {

// The records of util/, which lies below the log call.
void write_util_record(util_log_severity severity, const qarn_ffl &ffl, std::initializer_list<util_log_part> parts)
{
	const log_severity level = severity == util_log_severity::ERROR ? log_severity::ERROR : log_severity::NOTICE;
	if (!log_enabled(LOG_CORVO, level))
		return;
	log_builder builder(LOG_CORVO, level, ffl);
	for (const util_log_part &part : parts)
		std::visit(overloaded{
				   [&](const char *text) { builder.append_cstr(text); },
				   [&](const std::string &text) { builder.append_string(text); },
				   [&](const util_log_kv &kv) { builder.append_kv({kv.key, kv.value}); },
				   [&](const ret_t &ret) { builder.append_ret(ret); },
			   },
			   part);
}

struct log_state_init {
	log_state_init()
	{
		global_log_state.logger.store(&basic_log_ctx::instance());
		for (auto &mask : global_log_state.enabled_tags)
			mask.store(~uint64_t{0}, std::memory_order_relaxed);
		set_util_log_hook(&write_util_record);
	}
} log_state_init_instance;

} // namespace

basic_log_ctx &basic_log_ctx::instance()
{
	// Never destroyed before other static objects that may still log.
	static basic_log_ctx *ctx = new basic_log_ctx;
	return *ctx;
}

void basic_log_ctx::log(std::unique_ptr<log_entry> &entry) noexcept
{
	if (!entry)
		return;
	// Reserve the room first, so that racing producers never overshoot.
	const uint64_t bytes = entry->bytes;
	if (queued_bytes_.fetch_add(bytes) + bytes > max_bytes_) {
		queued_bytes_.fetch_sub(bytes);
		dropped_.fetch_add(1, std::memory_order_relaxed);
		return;
	}
	try {
		if (queue_.enqueue(std::move(entry)))
			return;
	} catch (...) {
	}
	// Not stored (no memory for a block): the record stays with the caller.
	queued_bytes_.fetch_sub(bytes);
	dropped_.fetch_add(1, std::memory_order_relaxed);
}

void basic_log_ctx::drain(const std::function<void(std::unique_ptr<log_entry>)> &sink)
{
	constexpr size_t bulk_size = 100;
	std::unique_ptr<log_entry> bulk[bulk_size];
	for (;;) {
		const size_t n = queue_.try_dequeue_bulk(bulk, bulk_size);
		if (n == 0)
			return;
		for (size_t i = 0; i < n; ++i) {
			queued_bytes_.fetch_sub(bulk[i]->bytes);
			sink(std::move(bulk[i]));
		}
	}
}

std::vector<std::unique_ptr<log_entry>> basic_log_ctx::take_queued()
{
	const size_t held = queue_.size_approx();
	std::vector<std::unique_ptr<log_entry>> taken(held);
	size_t got = 0;
	while (got < held) {
		const size_t n = queue_.try_dequeue_bulk(taken.begin() + static_cast<ptrdiff_t>(got), held - got);
		if (n == 0)
			break;
		got += n;
	}
	taken.resize(got);
	for (const std::unique_ptr<log_entry> &entry : taken)
		queued_bytes_.fetch_sub(entry->bytes);
	return taken;
}

uint64_t basic_log_ctx::take_unreported_drops() noexcept
{
	// Raised only, so that two takers at once never tell a loss twice.
	uint64_t before = reported_.load();
	uint64_t dropped = 0;
	do {
		dropped = dropped_.load();
		if (dropped <= before)
			return 0;
	} while (!reported_.compare_exchange_weak(before, dropped));
	return dropped - before;
}

log_builder::log_builder(log_tag tags, log_severity severity, qarn_ffl ffl)
	: entry_(std::make_unique<log_entry>())
{
	entry_->tags = tags;
	entry_->severity = severity;
	entry_->ffl = ffl;
	entry_->time = qarn_now();
	entry_->thread = get_thread_name();
}

log_builder::log_builder(log_tag tags, log_severity severity, qarn_ffl ffl, std::string message)
	: log_builder(tags, severity, ffl)
{
	append_string(std::move(message));
}

log_builder::~log_builder()
{
	if (!entry_ || entry_->empty())
		return;
	// Null only for a builder made by hand before start-up filled the state.
	if (qarn_logger_interface *logger = global_log_state.logger.load(); logger != nullptr)
		logger->log(entry_);
}

log_builder &log_builder::append_cstr(const char *text)
{
	entry_->append(text);
	return *this;
}

log_builder &log_builder::append_string(std::string text)
{
	entry_->append(std::move(text));
	return *this;
}

log_builder &log_builder::append_bool(bool value)
{
	entry_->append(value ? "true" : "false");
	return *this;
}

log_builder &log_builder::append_uint(uint32_t value)
{
	entry_->append(std::to_string(value));
	return *this;
}

log_builder &log_builder::append_kv(log_kv kv)
{
	// A value's text often lives in a reply or a record that is gone by the
	// time the log thread formats the entry: it is copied here.
	if (const char *const *text = std::get_if<const char *>(&kv.value); text != nullptr && *text != nullptr)
		kv.value = std::string(*text);
	entry_->append(std::move(kv));
	return *this;
}

log_builder &log_builder::append_ret(const ret_t &ret)
{
	entry_->append(ret);
	return *this;
}

log_builder &log_builder::append_ffl(const qarn_ffl &ffl)
{
	entry_->append(ffl.to_string());
	return *this;
}

log_builder &log_builder::append_function(const std::function<void(log_builder &)> &fn)
{
	fn(*this);
	return *this;
}

log_entry lost_records_entry(const char *lead, uint64_t count, const char *why, const qarn_ffl &place)
{
	log_entry entry;
	entry.tags = LOG_CORVO;
	entry.severity = log_severity::WARN;
	entry.ffl = place;
	entry.time = qarn_now();
	entry.thread = get_thread_name();
	entry.append(lead);
	entry.append(log_kv{"count", count});
	entry.append(why);
	return entry;
}

ret_code_t log_ret(const ret_t &ret, log_tag tags, log_severity severity, qarn_ffl ffl)
{
	if (log_enabled(tags, severity))
		log_builder(tags, severity, ffl).append_ret(ret);
	return ret_code(ret);
}

ret_code_t log_ret(const ret_t &ret, log_tag tags, log_severity severity, qarn_ffl ffl, log_site_bound &bound)
{
	if (log_enabled(tags, severity) && bound.admit(tags, severity, ffl))
		log_builder(tags, severity, ffl).append_ret(ret);
	return ret_code(ret);
}

ret_code_t log_failure(const ret_t &ret, log_tag tags, log_severity severity, qarn_ffl ffl, log_site_bound &bound)
{
	if (!ret)
		return T_OK;
	return log_ret(ret, tags, severity, ffl, bound);
}

} // namespace qarn
