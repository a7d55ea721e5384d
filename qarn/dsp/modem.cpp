#include "qarn/dsp/modem.h"

#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/log.h"
#include "qarn/util/nlohmann_get.h"
#include "util/clock.h"

#include <cmath>
#include <numbers>

namespace qarn {
namespace {

constexpr size_t MAX_EMIT = 64;

int64_t steady_ms()
{
	return steady_now() / NS_PER_MS;
}

const uint8_t *text_bytes(const std::string &text)
{
	return reinterpret_cast<const uint8_t *>(text.data());
}

modem_sources sources_of(const dsp_context &context)
{
	qarn_application *app = context.app;
	// Wall clock (with the server's offset) minus the steady clock as the
	// realtime field carries it, so a receiver can turn one into the other.
	const int64_t offset = qarn_now() / NS_PER_MS - static_cast<uint32_t>(steady_ms());
	modem_sources sources{[] { return std::string(); }, [offset] { return offset; }, [] { return false; }};
	if (app == nullptr)
		return sources;
	// The sound zone module publishes its texts for any thread.
	if (auto *soundzone = context.soundzone)
		sources.soundzone_id = [soundzone] { return soundzone->get_soundzone_id(); };
	sources.mono = [app] { return app->get_config().get_bool("mono", nullptr); };
	return sources;
}

modem_metrics metrics_of(const dsp_context &context)
{
	auto *collector = context.metrics;
	if (collector == nullptr)
		return {};
	qarn_metric_families &families = collector->get_metrics().families();
	return {&families.modem_num_messages_sent_total, &families.modem_enabled};
}

// Whether two track gains are one: a gain that is not a number equals
// itself here, or every block would make a new encoder and cut every frame.
bool same_gain(float a, float b) noexcept
{
	return a == b || (std::isnan(a) && std::isnan(b));
}

// Takes a new setting value into held; logs and answers true when it
// differs. name and key are literals: the record keeps the pointers.
template <typename T>
bool take_changed(T &held, T value, const char *name, const char *key)
{
	if (value == held)
		return false;
	QARN_LOG(LOG_MODEM, log_severity::DEBUG)
		.append_cstr("Modem ")
		.append_cstr(name)
		.append_cstr(" changed to: ")
		.append_kv({key, value});
	held = value;
	return true;
}

} // namespace

std::unique_ptr<dsp_node> dsp_modem::create(const dsp_context &context, const nlohmann::json &params)
{
	return std::make_unique<dsp_modem>(sources_of(context), metrics_of(context), params);
}

dsp_modem::dsp_modem(modem_sources sources, modem_metrics metrics, const nlohmann::json &params)
	: dsp_node_simple("modem"), sources_(std::move(sources)), metrics_(metrics)
{
	emit_buffer_.reserve(DSP_RING_SAMPLES);
	update_params(params);
}

void dsp_modem::update_params(const nlohmann::json &params)
{
	const bool on = nlohmann_get_with_default(params, false, "on");
	if (on != on_)
		QARN_LOG(LOG_MODEM, log_severity::DEBUG)
			.append_cstr("Modem changed from ")
			.append_kv({"onoff", on_})
			.append_cstr(" to ")
			.append_kv({"onoff2", on});
	on_ = on;
	if (metrics_.enabled != nullptr)
		metrics_.enabled->Set(on_ ? 1 : 0);

	// A changed shape of the signal takes a new encoder before the next frame.
	recreate_ |= take_changed(gain_, nlohmann_get_with_default(params, 0.02f, "gain"), "gain", "modem_gain");
	recreate_ |= take_changed(samples_per_symbol_,
				  nlohmann_get_with_default(params, int32_t{34}, "samples_per_symbol"),
				  "samples_per_symbol", "modem_samples_per_symbol");
	recreate_ |= take_changed(frame_length_, nlohmann_get_with_default(params, uint32_t{550}, "frame_length"),
				  "frame_length", "modem_frame_length");
}

void dsp_modem::create_encoder()
{
	recreate_ = false;
	QARN_LOG(LOG_MODEM, log_severity::DEBUG).append_cstr("modem (re)create quiet instance");
	encoder_.reset();
	const double rate = encoder_format_.sample_rate;
	modem_encoder_options options;
	options.frame_length = frame_length_;
	// The encoder runs at 44100 Hz and never resamples: symbol length and
	// carrier are scaled to the real rate instead.
	const float sps = std::roundf(static_cast<float>(samples_per_symbol_ * rate / modem_encoder::ENCODER_RATE));
	options.samples_per_symbol = sps > 0.0f ? static_cast<uint32_t>(sps) : 0;
	options.symbol_delay = 4;
	options.excess_bandwidth = 0.35f;
	options.carrier = static_cast<float>(2 * std::numbers::pi * 19500.0 / rate);
	options.gain = gain_;
	options.dc_filter_alpha = 0.01f;
	options.resampler_delay = 13;
	options.resampler_bandwidth = 0.45f;
	options.resampler_attenuation = 60.0f;
	options.resampler_filter_bank_size = 64;
	encoder_ = modem_encoder::create(options, modem_encoder::ENCODER_RATE);
	if (!encoder_)
		QARN_LOG(LOG_MODEM, log_severity::WARN).append_cstr("modem failed to create quiet instance");
}

void dsp_modem::queue_twice(message_t type, const std::string &payload)
{
	realtime_ms_ = steady_ms();
	modem_message_t message;
	const auto error = message.build(type, sample_counter_, static_cast<uint32_t>(realtime_ms_),
					 text_bytes(payload), payload.size());
	if (error != modem_message_t::message_error_t::ok) {
		QARN_LOG(LOG_MODEM, log_severity::DEBUG)
			.append_cstr("modem creating message ")
			.append_string(to_string(type))
			.append_cstr(" failed: ")
			.append_kv({"context", to_string(error)});
		return;
	}
	// Twice, so that a receiver that misses one still hears the change.
	message_queue_.push_back(message);
	message_queue_.push_back(std::move(message));
}

void dsp_modem::process_simple32(int32_t *dst, const int32_t *src, size_t count, const qarn_sample_format &format,
				 bool new_track)
{
	std::copy(src, src + count, dst);
	if (format.channels == 0)
		return;
	if (recreate_ || format.channels != encoder_format_.channels ||
	    format.sample_rate != encoder_format_.sample_rate || !same_gain(format.gain, encoder_format_.gain) ||
	    format.track_id != encoder_format_.track_id) {
		QARN_LOG(LOG_MODEM, log_severity::DEBUG)
			.append_cstr("modem (re)create quiet instance with sample rate ")
			.append_kv({"sample_rate", format.sample_rate});
		encoder_format_ = format;
		// A fresh encoder: the rest of the message in flight is dropped.
		current_message_.clear();
		current_offset_ = 0;
		create_encoder();
		if (!encoder_)
			return;
		enqueue_bytes_to_modem();
	}
	if (!encoder_)
		return;
	if (new_track) {
		const uint8_t counter = boundary_counter_++;
		queue_twice(message_t::track_boundary, std::string(1, static_cast<char>(counter)));
	}
	if (format.track_id != last_track_id_) {
		last_track_id_ = format.track_id;
		queue_twice(message_t::track_id, last_track_id_);
	}

	const size_t frames = count / static_cast<size_t>(format.channels);
	if (frames == 0)
		return;
	emit_buffer_.assign(frames, 0.0f);
	const uint32_t base = sample_counter_;
	for (size_t done = 0; done < frames;) {
		sample_counter_ = modem_sample_counter_after(base, done);
		const int64_t n = encoder_->emit(emit_buffer_.data() + done, std::min(frames - done, MAX_EMIT));
		if (n > 0) {
			done += static_cast<size_t>(n);
			continue;
		}
		if (n < 0 && encoder_->last_error() == modem_encoder_error::would_block) {
			QARN_LOG(LOG_MODEM, log_severity::DEBUG)
				.append_cstr("modem queue empty, trying to enqueue next message.");
			// Nothing handed over means nothing to emit: the rest of
			// the buffer stays clean instead of spinning.
			if (enqueue_bytes_to_modem() > 0)
				continue;
			break;
		}
		if (error_log_limiter_.try_acquire())
			QARN_LOG(LOG_MODEM, log_severity::WARN)
				.append_cstr("quiet encoder emit, unhandled error: ")
				.append_kv({"libquiet_error", n});
		break;
	}
	sample_counter_ = modem_sample_counter_after(base, frames);

	if (format.channels > 2)
		return;
	const auto channels = static_cast<size_t>(format.channels);
	for (size_t i = 0; i < frames; ++i) {
		const auto wide = static_cast<int32_t>(std::lroundf(emit_buffer_[i] * 32767.0f));
		const auto v = static_cast<int16_t>(static_cast<uint16_t>(wide));
		for (size_t ch = 0; ch < channels; ++ch)
			dst[i * channels + ch] += v;
	}
}

void dsp_modem::take_queued()
{
	current_message_ = std::move(message_queue_.front());
	message_queue_.pop_front();
	current_source_ = source::queued;
}

void dsp_modem::make_periodic()
{
	current_source_ = source::periodic;
	const message_t type = ROTATION[rotation_index_];
	rotation_index_ = (rotation_index_ + 1) % ROTATION.size();
	realtime_ms_ = steady_ms();
	const auto realtime = static_cast<uint32_t>(realtime_ms_);
	auto build_text = [&](const std::string &text) {
		return current_message_.build(type, sample_counter_, realtime, text_bytes(text), text.size());
	};
	auto error = modem_message_t::message_error_t::ok;
	switch (type) {
	case message_t::track_id:
		error = build_text(last_track_id_);
		break;
	case message_t::soundzone_id:
		error = build_text(sources_.soundzone_id());
		break;
	case message_t::time_sync: {
		const auto offset = static_cast<uint64_t>(sources_.time_offset());
		std::array<uint8_t, 8> payload{};
		for (size_t i = 0; i < payload.size(); ++i)
			payload[i] = static_cast<uint8_t>(offset >> (8 * i));
		error = current_message_.build(type, sample_counter_, realtime, payload.data(), payload.size());
		break;
	}
	case message_t::mono: {
		const uint8_t mono = sources_.mono() ? 1 : 0;
		error = current_message_.build(type, sample_counter_, realtime, &mono, 1);
		break;
	}
	default:
		current_message_ = modem_message_t();
		break;
	}
	if (error != modem_message_t::message_error_t::ok) {
		// A text too long for a message: the dummy goes in its place
		// rather than a repeat of what was sent before.
		QARN_LOG(LOG_MODEM, log_severity::DEBUG)
			.append_cstr("modem creating message ")
			.append_string(to_string(type))
			.append_cstr(" failed: ")
			.append_kv({"context", to_string(error)});
		current_message_ = modem_message_t();
	}
}

int64_t dsp_modem::enqueue_bytes_to_modem()
{
	bool fresh = false;
	if (current_offset_ < current_message_.size()) {
		if (message_queue_.empty() && current_source_ == source::none) {
			make_periodic();
			fresh = true;
		} else if (!message_queue_.empty() && current_source_ != source::queued) {
			// A queued message displaces a periodic one part-way.
			take_queued();
			fresh = true;
		}
	} else {
		current_source_ = source::none;
		if (message_queue_.empty())
			make_periodic();
		else
			take_queued();
		fresh = true;
	}

	if (fresh) {
		if (metrics_.messages_sent != nullptr)
			metrics_.messages_sent->Increment();
		current_offset_ = 0;
		const auto error = current_message_.check_header();
		if (error == modem_message_t::message_error_t::ok)
			QARN_LOG(LOG_MODEM, log_severity::DEBUG)
				.append_cstr("modem buffering type ")
				.append_kv({"type", to_string(current_message_.type())})
				.append_cstr(" at [")
				.append_kv({"realtime", realtime_ms_})
				.append_cstr(", ")
				.append_kv({"sample_counter", sample_counter_})
				.append_cstr("] ")
				.append_cstr(" message is: ")
				.append_kv({"modem_message", current_message_.text()});
		else
			QARN_LOG(LOG_MODEM, log_severity::DEBUG)
				.append_cstr("modem message has invalid header: ")
				.append_kv({"modem_error_type", to_string(error)});
	}

	const size_t len = std::min(encoder_->frame_length(), current_message_.size() - current_offset_);
	if (len == 0) {
		if (error_log_limiter_.try_acquire())
			QARN_LOG(LOG_MODEM, log_severity::WARN).append_cstr("modem would write 0 bytes.");
		return 0;
	}
	const int64_t r = encoder_->send(current_message_.bytes().data() + current_offset_, len);
	if (r > 0) {
		current_offset_ += static_cast<size_t>(r);
		return r;
	}
	if (r == 0) {
		if (error_log_limiter_.try_acquire())
			QARN_LOG(LOG_MODEM, log_severity::WARN)
				.append_cstr("quiet encoder send, queue is closed: ")
				.append_kv({"libquiet_error", int32_t{0}});
	} else if (encoder_->last_error() == modem_encoder_error::would_block) {
		// The same bytes are offered again at the next call.
		QARN_LOG(LOG_MODEM, log_severity::DEBUG).append_cstr("quiet encoder buffer full");
	} else if (error_log_limiter_.try_acquire()) {
		QARN_LOG(LOG_MODEM, log_severity::WARN)
			.append_cstr("quiet encoder send, unhandled error: ")
			.append_kv({"libquiet_error", r});
	}
	return r;
}

} // namespace qarn
