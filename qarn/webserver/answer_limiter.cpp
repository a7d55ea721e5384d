/*
 * Keeps a tally for each address in a fixed table and one over all addresses, and turns wrong
 * answers into hold times. may_check() compares now with the later of the two holds; wrong()
 * records a failed check and can start or lengthen them. Either may produce a warning, rationed by
 * warning_for(). The helpers take no lock: they rely on the public methods holding the mutex.
 */
#include "qarn/webserver/answer_limiter.h"

#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"
#include "util/time.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace qarn {
namespace {

// Whole seconds, rounded up: a wait of 0.2 s is still a wait.
int64_t seconds_up(duration_ns d)
{
	return (d + NS_PER_SEC - 1) / NS_PER_SEC;
}

// With 5 free answers the 6th wrong one gives 1 s, the 7th 2 s, the 15th 512 s, and from the 16th
// on the cap of 900 s applies.
duration_ns delay_after(uint32_t wrong, uint32_t free)
{
	if (wrong <= free)
		return 0;
	// Past the cap in any case: no shift runs over.
	const uint32_t doublings = std::min<uint32_t>(wrong - free - 1, 30);
	return std::min(qarn_answer_limiter::FIRST_DELAY << doublings, qarn_answer_limiter::MAX_DELAY);
}

// Nobody is guessing any more: the counts start again.
template <typename Tally>
void forget_quiet(Tally &t, time_point_ns now)
{
	// The reset also drops held_until, but cuts no running hold short: a hold ends at most
	// MAX_DELAY after last_wrong, far sooner than FORGET_AFTER.
	if (t.wrong > 0 && now - t.last_wrong >= qarn_answer_limiter::FORGET_AFTER)
		t = Tally{};
}

template <typename Tally>
void count_wrong(Tally &t, uint32_t free, time_point_ns now)
{
	if (t.wrong == 0)
		t.first_wrong = now;
	++t.wrong;
	++t.counted;
	t.last_wrong = now;
	if (const duration_ns delay = delay_after(t.counted, free); delay > 0)
		t.held_until = now + delay;
}

// Quiet counts from the end of the last hold: while it runs nothing is
// checked, so waiting it out is no sign that the guessing stopped.
template <typename Tally>
void pay_back_quiet(Tally &t, uint32_t free, time_point_ns now)
{
	// With 10 free and 18 counted, an hour of quiet is two halvings: the 8 beyond shrink to 2, and
	// counted becomes 12.
	const time_point_ns quiet_from = std::max(t.held_until, t.last_wrong);
	if (t.counted <= free || now <= quiet_from)
		return;
	const int64_t halvings = (now - quiet_from) / qarn_answer_limiter::QUIET_HALVING;
	const uint32_t beyond = t.counted - free;
	// Shifting a 32-bit value by 32 or more is undefined, so after 16 hours of quiet the excess is
	// dropped outright.
	t.counted = free + (halvings >= 32 ? 0 : beyond >> halvings);
}

} // namespace

void log_guess_warning(const guess_warning &warning)
{
	QARN_LOG(LOG_WEBSERVER, log_severity::WARN)
		.append_cstr("The access code is being guessed from ")
		.append_string(warning.address)
		.append_string(fmt::format(": {} wrong answers, {} held back unchecked; its answers wait {} s more",
					   warning.wrong, warning.held_back, seconds_up(warning.waits)));
}

qarn_answer_limiter::address_key qarn_answer_limiter::key_of(const std::string &address)
{
	address_key key{};
	in_addr v4{};
	if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
		// As IPv6 maps it, so that both forms of one address meet.
		key[10] = key[11] = 0xff;
		std::memcpy(&key[12], &v4, sizeof v4);
		return key;
	}
	in6_addr v6{};
	if (inet_pton(AF_INET6, address.c_str(), &v6) != 1)
		return key;
	std::memcpy(key.data(), v6.s6_addr, key.size());
	// Other IPv6 addresses keep only their first 8 bytes, the /64. A mapped IPv4 address differs
	// from others in its last 4 bytes and must stay whole, or all of IPv4 would share one entry.
	if (!IN6_IS_ADDR_V4MAPPED(&v6))
		std::fill(key.begin() + 8, key.end(), 0);
	return key;
}

qarn_answer_limiter::address_entry *qarn_answer_limiter::find(const std::string &address, time_point_ns now, bool make)
{
	const address_key key = key_of(address);
	address_entry *oldest = &addresses_.front();
	for (address_entry &e : addresses_) {
		if (e.used && e.key == key) {
			e.address = address;
			e.last_heard = now;
			forget_quiet(e.counts, now);
			return &e;
		}
		// An unused entry wins over any used one; among used ones the smallest last_heard wins.
		// The loop still runs to the end, as the matching entry may come later.
		if (!e.used || (oldest->used && e.last_heard < oldest->last_heard))
			oldest = &e;
	}
	if (!make)
		return nullptr;
	*oldest = address_entry{true, key, address, {}, now, 0};
	return oldest;
}

std::optional<guess_warning> qarn_answer_limiter::warning_for(address_entry &entry, time_point_ns now,
							     time_point_ns until)
{
	if (now < entry.next_warning)
		return std::nullopt;
	if (now - warnings_from_ >= WARN_INTERVAL) {
		warnings_from_ = now;
		warnings_ = 0;
	}
	// next_warning stays untouched here, so an address that missed out on the shared allowance can
	// be reported once a new interval opens.
	if (warnings_ == MAX_WARNINGS)
		return std::nullopt;
	++warnings_;
	entry.next_warning = now + WARN_INTERVAL;
	return guess_warning{entry.address, entry.counts.wrong, entry.counts.held_back, until - now};
}

bool qarn_answer_limiter::may_check(const std::string &address, time_point_ns now,
				    std::optional<guess_warning> &warning)
{
	const std::lock_guard lock(mutex_);
	forget_quiet(overall_, now);
	// An address that gave no wrong answer takes no entry from one that did.
	address_entry *entry = find(address, now, false);
	const time_point_ns until = std::max(entry != nullptr ? entry->counts.held_until : 0, overall_.held_until);
	if (now >= until)
		return true;
	// Held-back answers raise counters only. last_wrong and held_until stay as they are, so trying
	// during a hold does not lengthen it.
	++overall_.held_back;
	if (entry == nullptr || entry->counts.wrong == 0)
		return false;
	++entry->counts.held_back;
	warning = warning_for(*entry, now, until);
	return false;
}

std::optional<guess_warning> qarn_answer_limiter::wrong(const std::string &address, time_point_ns now)
{
	const std::lock_guard lock(mutex_);
	forget_quiet(overall_, now);
	// Must come just before count_wrong(), which moves last_wrong to now. Without that step a
	// later call would pay back the same quiet time again.
	pay_back_quiet(overall_, FREE_OVERALL, now);
	// With make set, find() returns an entry in every case, so the result needs no null check.
	address_entry &entry = *find(address, now, true);
	count_wrong(entry.counts, FREE_PER_ADDRESS, now);
	count_wrong(overall_, FREE_OVERALL, now);
	last_address_ = address;
	const time_point_ns until = std::max(entry.counts.held_until, overall_.held_until);
	if (now >= until)
		return std::nullopt;
	return warning_for(entry, now, until);
}

std::string qarn_answer_limiter::describe(time_point_ns now) const
{
	const std::lock_guard lock(mutex_);
	// Past a free allowance, not a technician's slip of the finger.
	const auto guessed_from = [now](const address_entry &e) {
		return e.used && e.counts.wrong > FREE_PER_ADDRESS && now - e.counts.last_wrong < FORGET_AFTER;
	};
	// A const method cannot reset old tallies as forget_quiet() does, so their age is tested here
	// and in guessed_from.
	if (now - overall_.last_wrong >= FORGET_AFTER ||
	    (overall_.wrong <= FREE_OVERALL && std::none_of(addresses_.begin(), addresses_.end(), guessed_from)))
		return {};
	std::string out = fmt::format(
		"The access code of this web interface is being guessed: {} wrong answers and {} held back unchecked "
		"since {}, the last from {}.",
		overall_.wrong, overall_.held_back, format_time_utc(steady_to_system_time(overall_.first_wrong)),
		last_address_);
	if (now < overall_.held_until)
		out += fmt::format(" Every answer waits {} s more.", seconds_up(overall_.held_until - now));
	return out;
}

} // namespace qarn
