/*
 * Reads what a render needs to know of an Ogg Vorbis file: its id from the file name, its format
 * and loudness from the headers, its length from the last page. The audio itself is not decoded
 * for this. When the stream was cut off, its last whole page is kept in memory, marked as the end,
 * and the size is set to end there. read_track_bytes then lays that page over what it reads, so
 * callers see a complete stream while the file on disk stays as it was.
 */
#include "tools/render/track_file.h"

#include "qarn/engine_decode/vorbis_decoder.h"
#include "qarn/track/track_id.h"
#include "util/stdio_ptr.h"

#include <ogg/ogg.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>

namespace qarn::render {

namespace {

// Integrated loudness of anything audible lies well inside this.
constexpr double QUIETEST_LUFS = -70.0;
constexpr double LOUDEST_LUFS = 10.0;
constexpr size_t READ_CHUNK = 16 * 1024;
// The longest Ogg page: its header, 255 lacing values and 255 full segments.
constexpr int64_t MAX_PAGE_BYTES = 27 + 255 + 255 * 255;
constexpr uint8_t EOS_FLAG = 0x04;

// An offset of -1 means that no page was found; the granule of -1 then makes read_stream refuse
// the file.
struct page_at {
	int64_t offset = -1;
	int64_t length = 0;
	ogg_int64_t granule = -1;
	bool eos = false;
};

[[nodiscard]] ret_t read_at(std::FILE *in, int64_t offset, std::span<uint8_t> out, const std::string &path)
{
	// A short read counts as a failure too, so callers may rely on the whole span being filled.
	if (::fseeko(in, offset, SEEK_SET) != 0 || std::fread(out.data(), 1, out.size(), in) != out.size())
		return QARN_RET(FAIL_READ_FILE, "Track file '%s' cannot be read at byte %lld", path,
				static_cast<long long>(offset));
	return {};
}

// Every whole page in bytes, which begin at offset in the file, in order.
template <typename Fn>
void for_each_page(std::span<const uint8_t> bytes, int64_t offset, Fn &&fn)
{
	// The sync state is new for each call, so a page split between two calls is reported by
	// neither.
	ogg_sync_state sync;
	ogg_sync_init(&sync);
	char *buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
	if (buffer != nullptr) {
		std::memcpy(buffer, bytes.data(), bytes.size());
		ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
		ogg_page page;
		// A positive result is the length of a whole page, a negative one the number of bytes
		// skipped to find the next, and 0 means that the rest holds no whole page.
		for (long got; (got = ogg_sync_pageseek(&sync, &page)) != 0;) {
			if (got > 0)
				fn(page, offset, static_cast<int64_t>(got));
			// Skipped bytes count as well, which keeps offset a position in the file: from 1000,
			// results of -200 and 4300 report a page at 1200 and go on at 5500.
			offset += std::labs(got);
		}
	}
	// Pages point into the buffer freed here, so fn must not keep them.
	ogg_sync_clear(&sync);
}

// The format, the comments and the serial number of the first stream,
// read from the file's start until the Vorbis headers are complete.
[[nodiscard]] ret_t read_headers(std::FILE *in, int64_t size, const std::string &path, vorbis_decoder &decoder,
				 int &serial)
{
	bool have_serial = false;
	std::vector<uint8_t> chunk(READ_CHUNK);
	for (int64_t at = 0; !decoder.format_known(); at += static_cast<int64_t>(chunk.size())) {
		// With 20000 bytes, the rounds feed 16384 and 3616 bytes; a third one only tells the
		// decoder that the input has ended, and fails if the format is still unknown.
		if (at >= size)
			decoder.end_of_input();
		else {
			chunk.resize(static_cast<size_t>(std::min<int64_t>(READ_CHUNK, size - at)));
			if (ret_t r = read_at(in, at, chunk, path))
				return r;
			if (!have_serial)
				for_each_page(chunk, at, [&](ogg_page &page, int64_t, int64_t) {
					// The first page that begins a stream wins; find_last_page uses its serial
					// number to pass over pages of other streams.
					if (!have_serial && ogg_page_bos(&page)) {
						serial = ogg_page_serialno(&page);
						have_serial = true;
					}
				});
			if (ret_t r = decoder.feed(chunk))
				return r;
		}
		size_t produced = 0;
		// The empty output leaves no room for audio: this call only moves the decoder through the
		// headers.
		if (ret_t r = decoder.decode({}, produced))
			return r;
		if (at >= size && !decoder.format_known())
			return QARN_RET(FAIL_DECODER_OPEN, "Stream ends before its Vorbis headers");
	}
	if (!have_serial)
		return QARN_RET(FAIL_DECODER_OPEN, "No first page in the headers' bytes");
	return {};
}

// The last whole page of the stream that tells a granule position, looked
// for in ever longer windows before the file's end.
[[nodiscard]] ret_t find_last_page(std::FILE *in, int64_t size, int serial, const std::string &path, page_at &out)
{
	std::vector<uint8_t> window;
	// Two pages of the greatest length, 130614 bytes, come first, since a window may begin inside
	// a page. A file of 200000 bytes is searched from 69386, then, if that finds nothing, from 0.
	for (int64_t span = 2 * MAX_PAGE_BYTES;; span *= 2) {
		const int64_t start = std::max<int64_t>(0, size - span);
		window.resize(static_cast<size_t>(size - start));
		if (ret_t r = read_at(in, start, window, path))
			return r;
		for_each_page(window, start, [&](ogg_page &page, int64_t offset, int64_t length) {
			// A granule position of -1 marks a page on which no packet ends. Later matches
			// overwrite earlier ones, so the last one in the window stays.
			if (ogg_page_serialno(&page) == serial && ogg_page_granulepos(&page) >= 0)
				out = {offset, length, ogg_page_granulepos(&page), ogg_page_eos(&page) != 0};
		});
		if (out.offset >= 0 || start == 0)
			return {};
	}
}

// The page at last, marked as the stream's last, with its checksum made anew.
[[nodiscard]] ret_t mark_last_page(std::FILE *in, const page_at &last, const std::string &path, track_file &out)
{
	out.last_page.resize(static_cast<size_t>(last.length));
	if (ret_t r = read_at(in, last.offset, out.last_page, path))
		return r;
	uint8_t *bytes = out.last_page.data();
	// Byte 26 holds the number of lacing values, one byte each after the 27 fixed ones: 30 of them
	// make a header of 57 bytes.
	const long header_length = 27 + bytes[26];
	bytes[5] |= EOS_FLAG;
	ogg_page page{bytes, header_length, bytes + header_length, static_cast<long>(last.length) - header_length};
	// The checksum covers the header's flags, so it has to be set after the end flag.
	ogg_page_checksum_set(&page);
	out.last_page_offset = last.offset;
	// Bytes after this page belong to no whole page of the stream and are left out of the size.
	out.size = last.offset + last.length;
	return {};
}

[[nodiscard]] ret_t read_stream(std::FILE *in, const std::string &path, track_file &out)
{
	vorbis_decoder decoder;
	int serial = 0;
	if (ret_t r = read_headers(in, out.size, path, decoder, serial))
		return ret_chain(r, QARN_RET(FAIL_BAD_DATA, "'%s' is not Ogg Vorbis", path));
	const pcm_format format = decoder.format();
	page_at last;
	if (ret_t r = find_last_page(in, out.size, serial, path, last))
		return r;
	// The upper bound keeps the multiplication by NS_PER_SEC below from overflowing.
	if (last.granule <= 0 || last.granule > std::numeric_limits<int64_t>::max() / NS_PER_SEC)
		return QARN_RET(FAIL_BAD_DATA, "'%s' holds no audio", path);
	out.channels = format.channels;
	out.sample_rate = format.sample_rate;
	// The granule position counts samples per channel: 441000 at 44100 Hz is ten seconds.
	out.duration = last.granule * NS_PER_SEC / format.sample_rate;
	// Its last page not the stream's last: the rest was cut off.
	if (!last.eos)
		if (ret_t r = mark_last_page(in, last, path, out))
			return r;
	if (const std::optional<std::string> loudness = decoder.comment("LOUDNESS")) {
		double lufs = 0;
		if (ret_t r = parse_loudness(*loudness, lufs))
			return ret_chain(r, QARN_RET(FAIL_BAD_DATA, "Track file '%s'", path));
		out.loudness = lufs;
	}
	return {};
}

} // namespace

ret_t parse_loudness(const std::string &text, double &out)
{
	double value = 0;
	const char *end = text.data() + text.size();
	const auto [stop, error] = std::from_chars(text.data(), end, value);
	// The whole text must be the number: "-14.5" passes, while "-14.5 LUFS" and "+3" do not.
	// from_chars also takes "inf" and "nan", hence the isfinite test. out is left alone on
	// failure.
	if (error != std::errc{} || stop != end || !std::isfinite(value) || value < QUIETEST_LUFS ||
	    value > LOUDEST_LUFS)
		return QARN_RET(FAIL_BAD_DATA, "LOUDNESS '%s' is no loudness in LUFS", text);
	out = value;
	return {};
}

ret_t read_track_file(const std::string &path, track_file &out)
{
	out = {};
	out.path = path;
	std::string name = std::filesystem::path(path).filename().string();
	// Only the lower-case ending is removed, so "a.OGG" keeps it in its id, and a file named just
	// ".ogg" is refused for its empty one.
	if (name.ends_with(".ogg"))
		name.resize(name.size() - 4);
	if (name.empty() || name.size() >= qarn_track_id::ID_SIZE)
		return QARN_RET(FAIL_PARAM, "'%s' makes no track id (1 to %zu characters before .ogg)", path,
				qarn_track_id::ID_SIZE - 1);
	out.id = name;

	std::error_code ec;
	const stdio_ptr in(std::fopen(path.c_str(), "rb"));
	// Opening a directory for reading can succeed, so the file type is checked as well.
	if (!in || !std::filesystem::is_regular_file(path, ec))
		return QARN_RET(FAIL_NOT_FOUND, "Track file '%s' cannot be read", path);
	const auto size = std::filesystem::file_size(path, ec);
	if (ec || size > MAX_TRACK_BYTES)
		return QARN_RET(FAIL_BAD_DATA, "Track file '%s' is larger than %zu bytes", path, MAX_TRACK_BYTES);
	out.size = static_cast<int64_t>(size);
	return read_stream(in.get(), path, out);
}

ret_t read_track_bytes(const track_file &track, std::FILE *in, int64_t offset, std::span<uint8_t> out)
{
	if (offset < 0 || offset + static_cast<int64_t>(out.size()) > track.size)
		return QARN_RET(FAIL_PARAM, "Bytes %lld+%zu lie outside track '%s'", static_cast<long long>(offset),
				out.size(), track.id);
	if (ret_t r = read_at(in, offset, out, track.path))
		return r;
	if (!track.cut_short())
		return {};
	// Where the read meets the marked page, its bytes stand in.
	const int64_t from = std::max(offset, track.last_page_offset);
	const int64_t to = std::min(offset + static_cast<int64_t>(out.size()),
				    track.last_page_offset + static_cast<int64_t>(track.last_page.size()));
	// A read of 150 bytes at 900 and a marked page of 200 bytes at 1000 meet from 1000 to 1050:
	// the page's first 50 bytes go to position 100 of out. Without an overlap, from is not below
	// to and nothing is copied.
	if (from < to)
		std::memcpy(out.data() + (from - offset), track.last_page.data() + (from - track.last_page_offset),
			    static_cast<size_t>(to - from));
	return {};
}

ret_t check_distinct_ids(const std::vector<track_file> &tracks)
{
	std::map<std::string, const track_file *> by_id;
	for (const track_file &track : tracks) {
		const auto [it, added] = by_id.emplace(track.id, &track);
		std::error_code ec;
		// The same file may be listed more than once, even under different paths. If the
		// comparison itself fails it yields false, and the pair is refused.
		if (!added && !std::filesystem::equivalent(it->second->path, track.path, ec))
			return QARN_RET(FAIL_PARAM,
					"'%s' and '%s' would both be track '%s': a track's id is its file name, so "
					"give the files different names",
					it->second->path, track.path, track.id);
	}
	return {};
}

} // namespace qarn::render
