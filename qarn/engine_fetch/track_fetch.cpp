/*
 * Streams one track's audio from the content service to a sink. start builds the request and
 * either sends it or polls the token gate first; the body then comes in through on_data and
 * deliver, which checks the reply at the first offer and drops bytes that are stored already.
 * Results reach the sink through finish, where done_ lets a single on_track_done pass. The
 * request's callbacks hold the fetch weakly, so its lifetime stays with the owner.
 */
#include "qarn/engine_fetch/track_fetch.h"

#include "qarn/log/log.h"
#include "qarn/service_hosts.h"
#include "qarn/socket/deadline_timer.h"
#include "util/string.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace qarn {
namespace {

// The media type of a Content-Type value, lower case, without parameters.
std::string media_type_of(std::string_view value)
{
	// "Audio/MPEG ; x=1" gives "audio/mpeg". Without a ';' find answers npos and substr keeps the
	// whole value.
	value = value.substr(0, value.find(';'));
	while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
		value.remove_suffix(1);
	while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
		value.remove_prefix(1);
	std::string out(value);
	std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
	return out;
}

// Accepts a whole non-negative decimal number: empty text, trailing characters as in "12x", an
// overflow and a minus sign fail. out may have been written even then, so it counts only on true.
bool read_number(std::string_view text, int64_t &out)
{
	const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
	return error == std::errc{} && end == text.data() + text.size() && out >= 0;
}

// "bytes <first>-<last>/<total or *>": the first byte and the total (-1 for *).
bool parse_content_range(std::string_view value, int64_t &first, int64_t &total)
{
	constexpr std::string_view unit = "bytes ";
	if (value.substr(0, unit.size()) != unit)
		return false;
	value.remove_prefix(unit.size());
	// For "100-199/1000" the dash is at 3 and the slash at 7, which gives first 100, last 199 and
	// total 1000. Byte positions count from 0, so the total must be greater than last.
	const size_t dash = value.find('-');
	const size_t slash = value.find('/');
	if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
		return false;
	int64_t last = 0;
	if (!read_number(value.substr(0, dash), first) || !read_number(value.substr(dash + 1, slash - dash - 1), last) ||
	    last < first)
		return false;
	const std::string_view whole = value.substr(slash + 1);
	if (whole == "*") {
		total = -1;
		return true;
	}
	return read_number(whole, total) && total > last;
}

} // namespace

const char *track_usage_name(track_usage usage) noexcept
{
	return usage == track_usage::CACHE ? "cache" : "stream";
}

std::string track_audio_path(std::string_view track_id, std::string_view quality, track_usage usage)
{
	return "/v1/tracks/" + percent_encode(std::string(track_id)) + "?quality=" +
	       percent_encode(std::string(quality)) + "&usage=" + track_usage_name(usage);
}

track_fetch::track_fetch(track_fetch_params params, track_fetch_sink &sink) : params_(std::move(params)), sink_(sink)
{
}

track_fetch::~track_fetch()
{
	if (token_wait_)
		token_wait_->cancel();
	// handle_ is null when nothing was sent: the token was still awaited, or the creator gave no
	// handle.
	if (done_ || !handle_)
		return;
	// The owner let go: nobody is left to tell.
	done_ = true;
	handle_->abort(QARN_RET(FAIL_CANCEL, "Download of track '%s' dropped", params_.track_id));
}

std::shared_ptr<track_fetch> track_fetch::start(const request_creator &creator, track_fetch_params params,
						track_fetch_sink &sink)
{
	// The constructor is private, so make_shared cannot reach it. The shared_ptr must exist before
	// wait_for_token, which calls weak_from_this.
	std::shared_ptr<track_fetch> fetch(new track_fetch(std::move(params), sink));
	const track_fetch_params &p = fetch->params_;
	auto request = std::make_shared<qarn_request_qarn>();
	request->req.url = http::url(p.content_url + track_audio_path(p.track_id, p.quality, p.usage));
	// Audio is neither JSON nor worth compressing again.
	request->req.flags &= ~uint32_t{REQUEST_FLAG_JSON | REQUEST_FLAG_GZIP};
	request->req.host_kind = HOST_CONTENT;
	request->req.request_offset = p.offset;
	request->req.timeout = p.timeout;
	// The fetch owns the request and the request owns its callbacks: a strong pointer in them
	// would be a cycle that keeps the download alive after its owner let go.
	const std::weak_ptr<track_fetch> weak = fetch;
	request->req.data_callback = [weak](const request_ptr &, const char *data, size_t size,
					    request_consume_fn consume) {
		if (const std::shared_ptr<track_fetch> self = weak.lock())
			self->on_data(data, size, std::move(consume));
		else
			consume(QARN_RET(FAIL_CANCEL, "Track download dropped"), 0);
	};
	request->req.completion_callback = [weak](const request_ptr &, ret_t result) {
		if (const std::shared_ptr<track_fetch> self = weak.lock())
			self->finish(std::move(result));
		return ret_t{};
	};
	fetch->request_ = request;
	// send can fail at once, so the sink may get on_track_done before start has returned the
	// fetch.
	if (p.token_gate != nullptr && p.token_gate->holds(steady_now()))
		fetch->wait_for_token(creator);
	else
		fetch->send(creator);
	return fetch;
}

// The creator is taken by value because the reference given to start may be gone when the timer
// fires. Each round hands a copy to the next.
void track_fetch::wait_for_token(request_creator creator)
{
	if (!token_wait_)
		token_wait_ = make_deadline_timer(params_.token_gate->loop(), "track_fetch::token_wait", QARN_FFL);
	const std::weak_ptr<track_fetch> weak = weak_from_this();
	token_wait_->async_wait_after(track_token_gate::POLL, [weak, creator = std::move(creator)](const ret_t &result) {
		const std::shared_ptr<track_fetch> self = weak.lock();
		if (result || !self || self->done_)
			return;
		if (self->params_.token_gate->holds(steady_now()))
			self->wait_for_token(creator);
		else
			self->send(creator);
	});
}

void track_fetch::send(const request_creator &creator)
{
	// handle_ is stored before perform, because take_reply reads the reply's headers from it.
	handle_ = creator ? creator(request_) : nullptr;
	if (!handle_) {
		finish(QARN_RET(FAIL_UNAVAILABLE, "No request handle for track '%s'", params_.track_id));
		return;
	}
	handle_->perform();
}

void track_fetch::cancel(ret_t reason)
{
	if (done_)
		return;
	// The sink hears the reason now, while the request is ended by on_data, which answers the open
	// offer with cancel_reason_ once the sink's call has returned.
	if (in_request_call_) {
		cancel_reason_ = reason;
		finish(std::move(reason));
		return;
	}
	if (token_wait_)
		token_wait_->cancel();
	// abort gets a copy, since finish still needs the reason. Should the abort bring the
	// completion callback at once, done_ turns the finish below into a no-op.
	if (handle_)
		handle_->abort(reason);
	// A handle that was not running has nothing to end.
	finish(std::move(reason));
}

void track_fetch::on_data(const char *data, size_t size, request_consume_fn consume)
{
	if (done_) {
		consume(QARN_RET(FAIL_CANCEL, "Track download ended"), 0);
		return;
	}
	// The offer is answered once: by the sink, or here when the download
	// ended during the call.
	auto open = std::make_shared<request_consume_fn>(std::move(consume));
	// Copies of answer share one open, so whichever is called first wins. The function is moved
	// out and cleared before it runs, so a call made from inside it finds nothing left to answer.
	const auto answer = [open](ret_t result, size_t n) {
		if (!*open)
			return;
		request_consume_fn once = std::move(*open);
		*open = nullptr;
		once(std::move(result), n);
	};
	in_request_call_ = true;
	deliver(data, size, answer);
	in_request_call_ = false;
	// Only the request layer's call still holds this fetch: its owner let go.
	if (!done_ && weak_from_this().use_count() == 1) {
		// Set directly and not through finish, so that the sink is not called again.
		done_ = true;
		cancel_reason_ = QARN_RET(FAIL_CANCEL, "Download of track '%s' dropped", params_.track_id);
	}
	// Does nothing if the sink has answered already. If it kept consume for later, the offer is
	// closed here and the later call has no effect.
	if (cancel_reason_)
		answer(cancel_reason_, 0);
}

void track_fetch::deliver(const char *data, size_t size, request_consume_fn consume)
{
	if (!reply_seen_) {
		reply_seen_ = true;
		if (ret_t refused = take_reply()) {
			consume(std::move(refused), 0);
			return;
		}
		// The sink may have cancelled inside on_track_reply; on_data then answers the offer.
		if (done_)
			return;
	}
	// With 1000 bytes to skip, an offer of 400 is taken whole and leaves 600. From a next offer of
	// 1000, 600 are taken, and the other 400 are offered again and go to the sink.
	if (skip_ > 0) {
		const size_t skipped = static_cast<size_t>(std::min<int64_t>(skip_, static_cast<int64_t>(size)));
		skip_ -= static_cast<int64_t>(skipped);
		consume(nullptr, skipped);
		return;
	}
	sink_.on_track_data({reinterpret_cast<const uint8_t *>(data), size}, std::move(consume));
}

ret_t track_fetch::take_reply()
{
	const qarn_response_data &resp = request_->resp;
	track_reply reply;
	reply.mime = media_type_of(resp.content_type);
	reply.content_type = content_type_from_mime(reply.mime);
	reply.etag = handle_->getResponseHeader("etag");
	reply.offset = params_.offset;
	if (resp.resp_code == 206) {
		const std::string range = handle_->getResponseHeader("content-range");
		int64_t first = 0;
		// A range that starts elsewhere would put bytes at the wrong place behind the stored ones.
		if (!parse_content_range(range, first, reply.total_size) || first != params_.offset)
			return QARN_RET(FAIL_BAD_DATA, "Track '%s' asked from byte %d got the range '%s'",
					params_.track_id, params_.offset, range);
	} else {
		// The whole track: what lies before the offset is stored already.
		reply.total_size = resp.content_length;
		// With 5000 bytes stored, a track of 4000 fails here, while one of exactly 5000 passes and
		// is skipped whole. An unknown size (-1) passes too.
		if (reply.total_size >= 0 && reply.total_size < params_.offset)
			return QARN_RET(FAIL_BAD_DATA, "Track '%s' of %lld bytes is shorter than the %d stored",
					params_.track_id, static_cast<long long>(reply.total_size), params_.offset);
		skip_ = params_.offset;
	}
	sink_.on_track_reply(reply);
	return {};
}

void track_fetch::finish(ret_t result)
{
	if (done_)
		return;
	done_ = true;
	// reply_seen_ is set by the first data offer, so a success without it means an empty body, of
	// which the sink got no reply.
	if (!result && !reply_seen_)
		result = QARN_RET(FAIL_BAD_DATA, "The reply for track '%s' holds no audio", params_.track_id);
	if (result)
		QARN_LOG(LOG_ENGINE, log_severity::WARN)
			.append_cstr("Download of track '")
			.append_kv({"track_id", params_.track_id})
			.append_cstr("' failed: ")
			.append_kv({"ret_string", ret_to_string(result)});
	// Kept last: the sink may let go of the fetch in this call, and no member is touched
	// afterwards.
	sink_.on_track_done(std::move(result));
}

} // namespace qarn
