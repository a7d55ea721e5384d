#include "tools/render/wav_writer.h"

#include "util/errno_text.h"

#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <limits>

namespace qarn::render {

namespace {

constexpr uint32_t HEADER_BYTES = 44;
// The RIFF size field counts what follows it; the data must leave room.
constexpr uint64_t MAX_DATA_BYTES = std::numeric_limits<uint32_t>::max() - HEADER_BYTES;

void put16(uint8_t *at, uint16_t v)
{
	at[0] = static_cast<uint8_t>(v);
	at[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t *at, uint32_t v)
{
	put16(at, static_cast<uint16_t>(v));
	put16(at + 2, static_cast<uint16_t>(v >> 16));
}

} // namespace

ret_t wav_writer::open(const std::string &path)
{
	path_ = path;
	file_.reset(std::fopen(path.c_str(), "wb"));
	if (!file_)
		return QARN_RET(FAIL_OPEN_FILE, "Cannot write '%s': %s", path, errno_text(errno));
	return {};
}

ret_t wav_writer::write_header(uint32_t data_bytes)
{
	std::array<uint8_t, HEADER_BYTES> h{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
	put32(&h[4], HEADER_BYTES - 8 + data_bytes);
	put32(&h[16], 16);
	put16(&h[20], 1);
	put16(&h[22], static_cast<uint16_t>(channels_));
	put32(&h[24], static_cast<uint32_t>(sample_rate_));
	put32(&h[28], static_cast<uint32_t>(sample_rate_ * channels_ * 2));
	put16(&h[32], static_cast<uint16_t>(channels_ * 2));
	put16(&h[34], 16);
	h[36] = 'd';
	h[37] = 'a';
	h[38] = 't';
	h[39] = 'a';
	put32(&h[40], data_bytes);
	if (std::fseek(file_.get(), 0, SEEK_SET) != 0 || std::fwrite(h.data(), 1, h.size(), file_.get()) != h.size())
		return QARN_RET(FAIL_WRITE_FILE, "Cannot write the header of '%s': %s", path_, errno_text(errno));
	return {};
}

ret_t wav_writer::write(std::span<const int16_t> samples, int32_t channels, int32_t sample_rate)
{
	if (!file_)
		return QARN_RET(FAIL_NOT_READY, "No WAVE file open");
	if (channels <= 0 || channels > 8 || sample_rate <= 0)
		return QARN_RET(FAIL_PARAM, "No WAVE format of %d channels at %d Hz", channels, sample_rate);
	if (channels_ == 0) {
		channels_ = channels;
		sample_rate_ = sample_rate;
		if (ret_t r = write_header(0))
			return r;
	} else if (channels != channels_ || sample_rate != sample_rate_) {
		return QARN_RET(FAIL_BAD_DATA, "The audio changed from %d channels at %d Hz to %d at %d Hz", channels_,
				sample_rate_, channels, sample_rate);
	}
	if ((samples_ + samples.size()) * 2 > MAX_DATA_BYTES)
		return QARN_RET(FAIL_WRITE_FILE, "'%s' would grow beyond the 4 GiB a WAVE file can hold", path_);
	static_assert(std::endian::native == std::endian::little, "WAVE samples are written as they lie in memory");
	if (std::fwrite(samples.data(), 2, samples.size(), file_.get()) != samples.size())
		return QARN_RET(FAIL_WRITE_FILE, "Cannot write to '%s': %s", path_, errno_text(errno));
	samples_ += samples.size();
	return {};
}

ret_t wav_writer::finish(int32_t channels, int32_t sample_rate, uint64_t keep_frames)
{
	if (!file_)
		return QARN_RET(FAIL_NOT_READY, "No WAVE file open");
	if (channels_ == 0) {
		channels_ = channels;
		sample_rate_ = sample_rate;
	}
	if (keep_frames < frames()) {
		samples_ = keep_frames * static_cast<uint64_t>(channels_);
		if (std::fflush(file_.get()) != 0 ||
		    ::ftruncate(::fileno(file_.get()), static_cast<off_t>(HEADER_BYTES + samples_ * 2)) != 0)
			return QARN_RET(FAIL_WRITE_FILE, "Cannot cut '%s': %s", path_, errno_text(errno));
	}
	ret_t r = write_header(static_cast<uint32_t>(samples_ * 2));
	FILE *f = file_.release();
	if (std::fclose(f) != 0 && !r)
		r = QARN_RET(FAIL_WRITE_FILE, "Cannot close '%s': %s", path_, errno_text(errno));
	return r;
}

} // namespace qarn::render
