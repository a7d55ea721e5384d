// The modem node under music, heard by an independent receiver (liquid-dsp's
// GMSK frame synchroniser after a down-mix from 19.5 kHz): the messages come
// back whole and in the rotation's order, the signal stays in its band, and
// switched off the node leaves the chain's output exactly as it was.

#include "qarn/dsp/modem.h"
#include "qarn/health/metric_collector.h"
#include "support/captured_log.h"
#include "support/log_search.h"
#include "tests/qarn/dsp/dsp_fixture.h"
#include "tests/qarn/dsp/modem_receiver.h"
#include "tests/qarn/dsp/node_fixture.h"
#include "tests/qarn/fake_auth.h"
#include "tests/qarn/fake_soundzone.h"
#include "tests/support/emulation.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

using namespace qarn;
using namespace qarn::test;
using M = modem_message_t::message_t;

namespace {

constexpr size_t FEED_SAMPLES = 4096;

// A chord with overtones up to about 5 kHz and a little broadband noise, at
// about a third of full scale: music as far as the modem's band is concerned.
std::vector<int16_t> music(int32_t rate, double seconds, size_t channels = 2)
{
	const auto frames = static_cast<size_t>(seconds * rate);
	std::vector<int16_t> pcm(frames * channels);
	uint32_t noise = 12345;
	const double roots[] = {220.0, 277.18, 329.63, 440.0};
	for (size_t i = 0; i < frames; ++i) {
		const double t = static_cast<double>(i) / rate;
		double v = 0;
		for (double root : roots)
			for (int h = 1; h <= 11; ++h)
				v += std::sin(2 * std::numbers::pi * root * h * t) / (h * 14.0);
		for (size_t ch = 0; ch < channels; ++ch) {
			noise = noise * 1664525u + 1013904223u;
			const double n = (static_cast<double>(noise >> 8) / (1 << 24) - 0.5) * 0.004;
			pcm[i * channels + ch] = static_cast<int16_t>(std::lround((v + n) * 32767.0));
		}
	}
	return pcm;
}

struct node_track {
	qarn_sample_format format;
	std::vector<int16_t> pcm;
};

std::vector<int32_t> widened(const std::vector<int16_t> &pcm)
{
	return {pcm.begin(), pcm.end()};
}

// Feeds PCM in blocks the bench's input ring holds, a boundary first when
// format is given.
void feed_all(node_bench &bench, const int16_t *pcm, size_t count, const qarn_sample_format *format)
{
	for (size_t off = 0; off < count; off += FEED_SAMPLES)
		bench.feed(std::vector<int32_t>(pcm + off, pcm + std::min(off + FEED_SAMPLES, count)),
			   off == 0 ? format : nullptr);
}

// Runs the tracks through the node alone and returns what it handed on.
std::vector<int32_t> run_node(std::unique_ptr<dsp_node> node, const std::vector<node_track> &tracks)
{
	node_bench bench(std::move(node));
	for (const node_track &track : tracks)
		feed_all(bench, track.pcm.data(), track.pcm.size(), &track.format);
	return bench.sink.samples;
}

std::unique_ptr<dsp_node> modem_node(const nlohmann::json &params = {{"on", true}})
{
	modem_sources sources{[] { return std::string("zone-42"); }, [] { return int64_t{1}; }, [] { return true; }};
	return std::make_unique<dsp_modem>(sources, modem_metrics{}, params);
}

uint32_t received_be32(const std::vector<uint8_t> &b, size_t at)
{
	return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

std::vector<uint8_t> payload_of(const received_message &m)
{
	return {m.bytes.begin() + 18, m.bytes.end()};
}

std::vector<uint8_t> bytes_of(const std::string &text)
{
	return {text.begin(), text.end()};
}

// Magic, length units, CRC: what a receiver checks before it believes a
// message.
void expect_sound(const received_message &m)
{
	ASSERT_GE(m.bytes.size(), 18u);
	EXPECT_EQ(received_be32(m.bytes, 0), 0xDEADBEEFu);
	EXPECT_LE(m.bytes[12], 6);
	const size_t payload = m.bytes.size() - 18;
	EXPECT_EQ(m.bytes[13], (payload + 2) / 3);
	std::vector<uint8_t> covered(m.bytes.begin(), m.bytes.begin() + 14);
	covered.insert(covered.end(), m.bytes.begin() + 18, m.bytes.end());
	EXPECT_EQ(received_be32(m.bytes, 14), crc32(0L, covered.data(), static_cast<uInt>(covered.size())));
}

std::vector<M> types_of(const std::vector<received_message> &messages)
{
	std::vector<M> types;
	for (const auto &m : messages)
		types.push_back(static_cast<M>(m.bytes.at(12)));
	return types;
}

// The fraction of the signal's energy between lo and hi Hz, by FFT over
// Hann-windowed blocks of one channel.
double band_fraction(const std::vector<int32_t> &signal, size_t channels, int32_t rate, double lo, double hi)
{
	constexpr unsigned N = 8192;
	std::vector<std::complex<float>> in(N), out(N);
	fftplan plan = fft_create_plan(N, in.data(), out.data(), LIQUID_FFT_FORWARD, 0);
	double inside = 0;
	double total = 0;
	for (size_t first = 0; (first + N) * channels <= signal.size(); first += N) {
		for (unsigned i = 0; i < N; ++i) {
			const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / N);
			in[i] = static_cast<float>(w * signal[(first + i) * channels]);
		}
		fft_execute(plan);
		for (unsigned bin = 0; bin <= N / 2; ++bin) {
			const double e = std::norm(out[bin]);
			const double f = static_cast<double>(bin) * rate / N;
			total += e;
			if (f >= lo && f <= hi)
				inside += e;
		}
	}
	fft_destroy_plan(plan);
	return total > 0 ? inside / total : 0;
}

class modem_rate_test : public ::testing::TestWithParam<int32_t> {};

} // namespace

TEST_P(modem_rate_test, ReceiverDecodesTheRotationOutOfMusic)
{
	const int32_t rate = GetParam();
	const node_track track{track_format("track-a", rate), music(rate, 4.5)};
	const auto out = run_node(modem_node(), {track});
	ASSERT_EQ(out.size(), track.pcm.size());

	for (size_t channel : {0, 1}) {
		const auto messages = receive_modem(out, 2, channel, rate);
		ASSERT_GE(messages.size(), 9u) << rate << " Hz, channel " << channel;
		for (const auto &m : messages)
			expect_sound(m);
		// The periodic message begun at once, the new track's boundary and
		// id twice each, then the rotation.
		const std::vector<M> expected{M::time_sync,    M::track_boundary, M::track_boundary,
					      M::track_id,     M::track_id,       M::soundzone_id,
					      M::mono,         M::track_id,       M::time_sync};
		const auto types = types_of(messages);
		EXPECT_EQ(std::vector<M>(types.begin(), types.begin() + 9), expected) << rate << " Hz";

		EXPECT_EQ(payload_of(messages[0]), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
		EXPECT_EQ(payload_of(messages[1]), std::vector<uint8_t>{0});
		EXPECT_EQ(payload_of(messages[3]), bytes_of("track-a"));
		EXPECT_EQ(payload_of(messages[5]), bytes_of("zone-42"));
		EXPECT_EQ(payload_of(messages[6]), std::vector<uint8_t>{1});
		// Counters only grow; the first message goes before any sample.
		EXPECT_EQ(received_be32(messages[0].bytes, 4), 0u);
		for (size_t i = 1; i < messages.size(); ++i)
			EXPECT_GE(received_be32(messages[i].bytes, 4), received_be32(messages[i - 1].bytes, 4));
	}

	// What the node added is the modem signal alone: near 19.5 kHz, no
	// louder than its gain.
	std::vector<int32_t> added(out.size());
	int32_t peak = 0;
	for (size_t i = 0; i < out.size(); ++i) {
		added[i] = out[i] - track.pcm[i];
		peak = std::max(peak, std::abs(added[i]));
	}
	EXPECT_GT(peak, 0.015 * 32767);
	EXPECT_LT(peak, 0.025 * 32767);
	EXPECT_GT(band_fraction(added, 2, rate, 18000, 21000), 0.99);
	// The music itself carries next to nothing there.
	EXPECT_LT(band_fraction(widened(track.pcm), 2, rate, 18000, 21000), 0.001);
}

INSTANTIATE_TEST_SUITE_P(Rates, modem_rate_test, ::testing::Values(44100, 48000));

TEST(ModemNode, TrackChangeSendsItsBoundaryAndTwoTrackIds)
{
	const node_track a{track_format("track-a"), music(44100, 1.2)};
	const node_track b{track_format("track-b"), music(44100, 3.0)};
	const auto messages = receive_modem(run_node(modem_node(), {a, b}), 2, 0, 44100);
	const auto types = types_of(messages);
	size_t at = 0;
	while (at < messages.size() && !(types[at] == M::track_boundary && payload_of(messages[at])[0] == 1))
		++at;
	ASSERT_LE(at + 3, messages.size()) << "no boundary of the second track";
	// What the first track had in flight is cut off by the fresh encoder,
	// and a receiver busy with the cut frame may miss the first of the two
	// boundaries (the frames carry clock bytes, so whether it does varies
	// from run to run); the new track's ids come whole after them.
	if (types[at + 1] == M::track_boundary) {
		EXPECT_EQ(payload_of(messages[at + 1]), std::vector<uint8_t>{1});
		++at;
	}
	ASSERT_LE(at + 3, messages.size());
	EXPECT_EQ(types[at + 1], M::track_id);
	EXPECT_EQ(types[at + 2], M::track_id);
	EXPECT_EQ(payload_of(messages[at + 1]), bytes_of("track-b"));
	EXPECT_EQ(payload_of(messages[at + 2]), bytes_of("track-b"));
}

TEST(ModemNode, SignalOnlyForOneOrTwoChannelsAnAcceptedGainAndFramesToSend)
{
	struct {
		int32_t channels;
		double gain;
		int32_t frame_length;
		bool signal;
		const char *warning;
	} cases[] = {
		{1, 0.02, 550, true, nullptr},
		{2, 0.02, 550, true, nullptr},
		{3, 0.02, 550, false, nullptr},
		{2, 0.6, 550, false, "modem failed to create quiet instance"},
		{2, -0.1, 550, false, "modem failed to create quiet instance"},
		// Nothing can be handed over: the buffer ends clean, warned once.
		{2, 0.02, 0, false, "modem would write 0 bytes."},
	};
	for (const auto &c : cases) {
		captured_log log;
		const node_track track{track_format("t", 44100, 1.0f, 0, c.channels),
				       music(44100, 0.5, static_cast<size_t>(c.channels))};
		const auto out = run_node(
			modem_node({{"on", true}, {"gain", c.gain}, {"frame_length", c.frame_length}}), {track});
		ASSERT_EQ(out.size(), track.pcm.size());
		EXPECT_EQ(out != widened(track.pcm), c.signal) << c.channels << " channels, gain " << c.gain;
		EXPECT_EQ(log.texts(LOG_MODEM, log_severity::WARN).size(), c.warning != nullptr ? 1u : 0u)
			<< c.channels << " channels, gain " << c.gain;
		if (c.warning != nullptr) {
			EXPECT_EQ(count_containing(log, c.warning), 1u);
		}
	}
}

TEST(ModemNode, MessagesLongerThanAFrameArriveInPieces)
{
	const node_track track{track_format("track-a"), music(44100, 4.0)};
	const auto messages = receive_modem(run_node(modem_node({{"on", true}, {"frame_length", 8}}), {track}), 2, 0,
					    44100);
	ASSERT_GE(messages.size(), 5u);
	// The time sync begun at once went out as far as its first frame, then
	// the queued boundary displaced it.
	EXPECT_EQ(messages[0].bytes, (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0, 0}));
	// Whole after that; the last one may have been cut off by the end of
	// the audio.
	for (size_t i = 1; i + 1 < messages.size(); ++i)
		expect_sound(messages[i]);
	const auto types = types_of({messages.begin() + 1, messages.begin() + 5});
	EXPECT_EQ(types, (std::vector<M>{M::track_boundary, M::track_boundary, M::track_id, M::track_id}));
	EXPECT_EQ(payload_of(messages[3]), bytes_of("track-a"));
}

std::vector<std::string> track_ids_of(const std::vector<received_message> &messages)
{
	std::vector<std::string> ids;
	for (const auto &m : messages)
		if (static_cast<M>(m.bytes.at(12)) == M::track_id)
			ids.emplace_back(m.bytes.begin() + 18, m.bytes.end());
	return ids;
}

// Off while a new track begins, on again in its middle: the node never saw
// that boundary, and still announces the track that plays. The first track
// is long enough for its own announcements to be out before the switch.
TEST(ModemNode, SwitchedOnMidTrackAnnouncesTheTrackThatPlays)
{
	const auto a = music(44100, 4.0);
	const auto b = music(44100, 4.0);
	const qarn_sample_format format_a = track_format("track-a");
	const qarn_sample_format format_b = track_format("track-b");
	node_bench bench(modem_node());
	feed_all(bench, a.data(), a.size(), &format_a);
	bench.node->update_params({{"on", false}});
	const size_t second = 2 * 44100;
	feed_all(bench, b.data(), second, &format_b);
	bench.node->update_params({{"on", true}});
	const size_t from = bench.sink.samples.size();
	feed_all(bench, b.data() + second, b.size() - second, nullptr);
	const std::vector<int32_t> after(bench.sink.samples.begin() + static_cast<ptrdiff_t>(from),
					 bench.sink.samples.end());
	const std::vector<std::string> ids = track_ids_of(receive_modem(after, 2, 0, 44100));
	ASSERT_FALSE(ids.empty()) << "no track id after the switch";
	for (const std::string &id : ids)
		EXPECT_EQ(id, "track-b");
}

// A track gain that is not a number (a damaged stored loudness) must not
// make every block a fresh encoder that cuts every frame short.
TEST(ModemNode, AGainThatIsNotANumberStillCarriesTheMessages)
{
	const node_track track{track_format("track-n", 44100, NAN), music(44100, 3.0)};
	const auto messages = receive_modem(run_node(modem_node(), {track}), 2, 0, 44100);
	ASSERT_GE(messages.size(), 5u);
	for (const auto &m : messages)
		expect_sound(m);
	const std::vector<std::string> ids = track_ids_of(messages);
	ASSERT_FALSE(ids.empty());
	EXPECT_EQ(ids.front(), "track-n");
}

TEST(ModemNode, ChangedSymbolLengthTakesEffectMidTrack)
{
	const auto pcm = music(44100, 4.0);
	const qarn_sample_format format = track_format("track-a");
	node_bench bench(modem_node());
	const size_t half = 2 * 44100 * 2;
	feed_all(bench, pcm.data(), half, &format);
	bench.node->update_params({{"on", true}, {"samples_per_symbol", 20}});
	feed_all(bench, pcm.data() + half, pcm.size() - half, nullptr);
	const auto &out = bench.sink.samples;
	ASSERT_EQ(out.size(), pcm.size());
	const std::vector<int32_t> before(out.begin(), out.begin() + half);
	const std::vector<int32_t> after(out.begin() + half, out.end());
	EXPECT_GE(receive_modem(before, 2, 0, 44100).size(), 3u);
	const auto messages = receive_modem(after, 2, 0, 44100, 20);
	ASSERT_GE(messages.size(), 3u);
	for (const auto &m : messages)
		expect_sound(m);
}

namespace {

// The sound zone module as the modem reads it from the playback thread.
struct shop_soundzone final : fake_soundzone {
	shop_soundzone() { soundzone_id = "zone-in-the-shop"; }
};

const qarn_module_descriptor shop_soundzone_descriptor{"soundzone", MODULE_SOUNDZONE,
						       make_fake_soundzone<shop_soundzone>};

class modem_chain_test : public dsp_fixture {
protected:
	qarn_module_table table() override
	{
		qarn_module_table t = dsp_table();
		qarn_register(t, metric_collector_module_descriptor);
		qarn_register(t, fake_auth_descriptor);
		qarn_register(t, shop_soundzone_descriptor);
		return t;
	}

	qarn_metric_families &metrics() { return app->find<qarn_metric_collector_interface>()->get_metrics().families(); }

	std::vector<int32_t> play_music()
	{
		{
			std::lock_guard lock(rec->mutex);
			rec->samples.clear();
		}
		play({{track_format("track-m"), music(44100, 3.0)}});
		play_out();
		return rec->taken_samples();
	}
};

} // namespace

// A loud programme the track gain pushes past full scale: the limiter holds
// it at full scale and the modem's signal rides on top, still decodable.
TEST_F(modem_chain_test, ALoudLimitedProgrammeStillCarriesTheMessages)
{
	ASSERT_FALSE(dsp->setup_nodes({}));
	set_runtime_json(R"({"modem": true})");
	{
		std::lock_guard lock(rec->mutex);
		rec->samples.clear();
	}
	play({{track_format("track-loud", 44100, 4.0f), music(44100, 3.0)}});
	play_out();
	const auto out = rec->taken_samples();
	int32_t peak = 0;
	for (const int32_t v : out)
		peak = std::max(peak, std::abs(v));
	EXPECT_GE(peak, 32000) << "the programme is at full scale";
	const auto messages = receive_modem(out, 2, 0, 44100);
	ASSERT_GE(messages.size(), 5u);
	for (const auto &m : messages)
		expect_sound(m);
	const std::vector<std::string> ids = track_ids_of(messages);
	ASSERT_FALSE(ids.empty());
	EXPECT_EQ(ids.front(), "track-loud");
}

TEST_F(modem_chain_test, OffLeavesTheOutputBitIdenticalOnNeverSendsTheToken)
{
	const std::string token = "secret-access-token-1234";
	app->find<fake_auth>()->token = token;
	const auto pcm = music(44100, 3.0);

	ASSERT_FALSE(dsp->setup_nodes({}));
	EXPECT_EQ(play_music(), widened(pcm));
	EXPECT_EQ(metrics().modem_enabled.Value(), 0);
	EXPECT_EQ(metrics().modem_num_messages_sent_total.Value(), 0);

	set_runtime_json(R"({"modem": true})");
	const auto out = play_music();
	EXPECT_EQ(metrics().modem_enabled.Value(), 1);
	ASSERT_EQ(out.size(), pcm.size());
	EXPECT_NE(out, widened(pcm));
	const auto messages = receive_modem(out, 2, 0, 44100);
	ASSERT_GE(messages.size(), 5u);
	EXPECT_GE(metrics().modem_num_messages_sent_total.Value(), static_cast<double>(messages.size()));
	std::vector<M> types;
	for (const auto &m : messages) {
		expect_sound(m);
		types.push_back(static_cast<M>(m.bytes[12]));
		EXPECT_NE(types.back(), M::content_api_token);
		EXPECT_EQ(std::string(m.bytes.begin(), m.bytes.end()).find(token), std::string::npos);
	}
	ASSERT_GE(types.size(), 6u);
	EXPECT_EQ(types[5], M::soundzone_id);
	EXPECT_EQ(payload_of(messages[5]), bytes_of("zone-in-the-shop"));
	// The time sync turns the steady clock of a message into wall-clock
	// time.
	ASSERT_EQ(types[0], M::time_sync);
	int64_t offset = 0;
	for (size_t i = 0; i < 8; ++i)
		offset |= int64_t{messages[0].bytes[18 + i]} << (8 * i);
	const int64_t wall_ms = offset + received_be32(messages[0].bytes, 8);
	EXPECT_NEAR(static_cast<double>(wall_ms), static_cast<double>(qarn_now() / NS_PER_MS),
		    60000.0 * test::emulation_slowdown());
}
