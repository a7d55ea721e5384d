/*
 * Keeps changes to the track index in a side file of checksummed frames, so that a change need not
 * rewrite the index. Records are serialised in memory, wrapped into a frame and appended with a
 * sync; at start the frames are read back up to the first one that does not check out. The header
 * carries the size and checksum of the index the journal belongs to, and a journal of another
 * index is ignored. Appending needs a successful open_at or reset first, and end_ marks where the
 * next frame goes.
 */
#include "qarn/track_db/track_index_journal.h"

#include "qarn/log/log.h"
#include "qarn/track/serializable.h"
#include "util/errno_text.h"

#include <fmt/printf.h>

#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qarn {
namespace {

// Feeding the running value back in gives the same checksum as one pass over all bytes. Empty
// input gives 0.
uint32_t crc_of(std::string_view bytes)
{
	uLong crc = crc32(0L, Z_NULL, 0);
	// zlib takes at most a uInt at a time.
	while (!bytes.empty()) {
		const size_t n = std::min<size_t>(bytes.size(), 1u << 30);
		crc = crc32(crc, reinterpret_cast<const Bytef *>(bytes.data()), static_cast<uInt>(n));
		bytes.remove_prefix(n);
	}
	return static_cast<uint32_t>(crc);
}

// Copied rather than cast, because records vary in length and a frame may start at an unaligned
// offset. The caller makes sure that at plus the size of T lies within bytes.
template <typename T>
T field_at(std::string_view bytes, size_t at)
{
	T value;
	std::memcpy(&value, bytes.data() + at, sizeof(value));
	return value;
}

// Records read from and written to bytes in memory, as the index file's
// reader and writer see a file.
class bytes_file final : public qarn_file_interface {
public:
	// The bytes are only viewed and must outlive the object. An object built this way refuses
	// writes; one built on a string has nothing to read.
	explicit bytes_file(std::string_view in) : in_(in) {}
	explicit bytes_file(std::string &out) : out_(&out) {}

	ret_t open(const std::string &, qarn_file_mode) override { return {}; }
	bool is_open() const override { return true; }
	ret_t close() override { return {}; }
	ret_t read(void *buffer, int32_t length) override
	{
		// at_ never passes the end of in_, so the subtraction cannot wrap. A read that asks for
		// too much copies nothing and leaves the position alone.
		if (length < 0 || static_cast<size_t>(length) > in_.size() - at_)
			return QARN_RET(FAIL_END_OF_FILE, "");
		std::memcpy(buffer, in_.data() + at_, static_cast<size_t>(length));
		at_ += static_cast<size_t>(length);
		return {};
	}
	ret_t write(const void *buffer, int32_t length) override
	{
		if (out_ == nullptr || length < 0)
			return QARN_RET(FAIL, "Not written");
		out_->append(static_cast<const char *>(buffer), static_cast<size_t>(length));
		return {};
	}
	ret_t seek_to(int64_t offset) override
	{
		if (offset < 0 || static_cast<uint64_t>(offset) > in_.size())
			return QARN_RET(FAIL_END_OF_FILE, "");
		at_ = static_cast<size_t>(offset);
		return {};
	}
	// A move to before the start becomes a negative offset, which seek_to refuses.
	ret_t seek_relative(int64_t offset) override { return seek_to(static_cast<int64_t>(at_) + offset); }
	int64_t tell() override { return static_cast<int64_t>(at_); }
	ret_t sync() override { return {}; }
	std::string get_path() const override { return "(journal frame)"; }

	size_t position() const noexcept { return at_; }

private:
	std::string_view in_;
	std::string *out_ = nullptr;
	size_t at_ = 0;
};

std::string header_bytes(const track_index_identity &base)
{
	std::string bytes;
	put_field(bytes, track_index_journal::MAGIC);
	put_field(bytes, track_index_journal::VERSION);
	put_field(bytes, base.size);
	put_field(bytes, base.crc);
	// The checksum covers the four fields before it and is computed before it is appended itself.
	put_field(bytes, crc_of(bytes));
	return bytes;
}

// pwrite may take only part of the bytes: of 100 bytes for offset 40, if 60 are taken, the other
// 40 go to offset 100. A result of 0 is treated as a full disk, so the loop cannot spin.
ret_t write_all_at(int fd, std::string_view bytes, int64_t at, const std::string &path)
{
	while (!bytes.empty()) {
		const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			const int err = n < 0 ? errno : ENOSPC;
			return QARN_RET(FAIL_WRITE_FILE, "Writing '%s' at %d failed: %s", path, at, errno_text(err));
		}
		bytes.remove_prefix(static_cast<size_t>(n));
		at += n;
	}
	return {};
}

ret_t sync_fd(int fd, const std::string &path)
{
	// fdatasync also flushes a changed file length, without which appended bytes could not be read
	// back.
	if (::fdatasync(fd) != 0) {
		const int err = errno;
		return QARN_RET(FAIL, "fdatasync of '%s' failed: %s", path, errno_text(err));
	}
	return {};
}

} // namespace

track_index_identity track_index_identity::of(std::string_view bytes)
{
	return {static_cast<int64_t>(bytes.size()), crc_of(bytes)};
}

void append_index_record(std::string &out, const qarn_track &record)
{
	bytes_file file(out);
	// Only an entity tag too long for any record fails, and set_etag refuses
	// those long before.
	if (ret_t ret = record.serialize(file))
		QARN_LOG_FAILURE(ret, LOG_TRACKDB, log_severity::ERROR);
}

// Appends to out without clearing it. A failed record may leave the position in its middle, so
// good keeps the end of the last whole one: after records of 100 and 120 bytes and a torn rest of
// 30, consumed is 220.
void parse_index_records(std::string_view bytes, std::vector<qarn_track> &out, size_t *consumed)
{
	bytes_file file(bytes);
	size_t good = 0;
	while (file.position() < bytes.size()) {
		qarn_track record;
		if (record.unserialize(file))
			break;
		out.push_back(std::move(record));
		good = file.position();
	}
	if (consumed != nullptr)
		*consumed = good;
}

// False means there is nothing to replay: no file, a read error, or a header that differs from the
// one built for base; out is then untouched. A torn tail still gives true, with the frames before
// it.
bool track_index_journal::read(const std::string &path, const track_index_identity &base, replay &out)
{
	std::string bytes;
	{
		const unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
		if (!fd.is_valid())
			return false;
		char buffer[65536];
		for (;;) {
			const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
			if (n < 0 && errno == EINTR)
				continue;
			if (n < 0) {
				const int err = errno;
				QARN_LOG(LOG_TRACKDB, log_severity::WARN)
					.append_string(fmt::sprintf("Reading the track index journal '%s' failed: %s", path,
								    errno_text(err)));
				return false;
			}
			if (n == 0)
				break;
			bytes.append(buffer, static_cast<size_t>(n));
		}
	}
	const std::string_view all(bytes);
	if (all.size() < static_cast<size_t>(HEADER_SIZE) || all.substr(0, HEADER_SIZE) != header_bytes(base))
		return false;
	replay found;
	size_t at = HEADER_SIZE;
	while (all.size() - at >= static_cast<size_t>(FRAME_HEADER_SIZE)) {
		const uint32_t length = field_at<uint32_t>(all, at + 4);
		// The loop condition leaves at least a frame header, so the subtraction cannot wrap. With
		// 50 bytes left and a header of 12, a length of 40 exceeds the remaining 38 and ends the
		// reading.
		if (field_at<uint32_t>(all, at) != FRAME_MAGIC || length > MAX_FRAME ||
		    all.size() - at - FRAME_HEADER_SIZE < length)
			break;
		const std::string_view payload = all.substr(at + FRAME_HEADER_SIZE, length);
		if (crc_of(payload) != field_at<uint32_t>(all, at + 8))
			break;
		// Collected apart, so that a frame that does not read whole adds none of its records.
		std::vector<qarn_track> records;
		size_t consumed = 0;
		parse_index_records(payload, records, &consumed);
		// A frame whose checksum holds was written by this code whole: a
		// record in it that does not read is damage, not a tear, and ends
		// the journal as one would.
		if (consumed != payload.size())
			break;
		std::move(records.begin(), records.end(), std::back_inserter(found.records));
		at += FRAME_HEADER_SIZE + length;
	}
	found.end = static_cast<int64_t>(at);
	found.torn = at != all.size();
	out = std::move(found);
	return true;
}

// The order of magic, length and checksum is the one read expects at offsets 0, 4 and 8. The
// records must not exceed MAX_FRAME bytes, as read stops at a longer frame.
std::string track_index_journal::frame(std::string_view records)
{
	std::string bytes;
	bytes.reserve(FRAME_HEADER_SIZE + records.size());
	put_field(bytes, FRAME_MAGIC);
	put_field(bytes, static_cast<uint32_t>(records.size()));
	put_field(bytes, crc_of(records));
	bytes.append(records);
	return bytes;
}

ret_t track_index_journal::open_file()
{
	if (fd_.is_valid())
		return {};
	// Opened without truncating, so that open_at finds the existing frames in place.
	fd_ = unique_fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
	if (!fd_.is_valid()) {
		const int err = errno;
		return QARN_RET(FAIL_OPEN_FILE, "Opening the track index journal '%s' failed: %s", path_, errno_text(err));
	}
	return {};
}

// end is the value read found. If the cut fails, the descriptor is closed and append refuses until
// the journal is opened again.
ret_t track_index_journal::open_at(int64_t end, const track_index_identity &base)
{
	if (ret_t ret = open_file())
		return ret;
	if (::ftruncate(fd_.get(), end) != 0) {
		const int err = errno;
		(void)fd_.close();
		return QARN_RET(FAIL, "Cutting the track index journal '%s' at %d failed: %s", path_, end,
				errno_text(err));
	}
	end_ = end;
	base_ = base;
	return {};
}

ret_t track_index_journal::reset(const track_index_identity &base, bool sync)
{
	// Opened anew by its name: a rebuild may have removed the file the
	// descriptor holds.
	(void)fd_.close();
	if (ret_t ret = open_file())
		return ret;
	// Emptied before the new header goes in: a cut between the two leaves
	// an empty journal, never old frames behind a header they do not
	// belong to.
	if (::ftruncate(fd_.get(), 0) != 0) {
		const int err = errno;
		return QARN_RET(FAIL, "Emptying the track index journal '%s' failed: %s", path_, errno_text(err));
	}
	// Stays 0 until the header is written, and synced if asked, so that append refuses a journal
	// whose header may be incomplete.
	end_ = 0;
	const std::string header = header_bytes(base);
	if (ret_t ret = write_all_at(fd_.get(), header, 0, path_))
		return ret;
	if (sync)
		if (ret_t ret = sync_fd(fd_.get(), path_))
			return ret;
	end_ = HEADER_SIZE;
	base_ = base;
	return {};
}

// end_ moves only after both the write and the sync succeed, so a failed frame is overwritten by
// the next one.
ret_t track_index_journal::append(std::string_view frame)
{
	if (!fd_.is_valid() || end_ < HEADER_SIZE)
		return QARN_RET(FAIL_NOT_READY, "The track index journal '%s' is not open", path_);
	ret_t ret = write_all_at(fd_.get(), frame, end_, path_);
	if (!ret)
		ret = sync_fd(fd_.get(), path_);
	if (!ret) {
		end_ += static_cast<int64_t>(frame.size());
		return {};
	}
	// Whatever part of the frame reached the file would hide every frame
	// after it.
	if (::ftruncate(fd_.get(), end_) != 0) {
		const int err = errno;
		(void)fd_.close();
		ret = ret_chain(ret, QARN_RET(FAIL, "Cutting the track index journal '%s' back to %d failed: %s", path_,
					      end_, errno_text(err)));
	}
	return ret;
}

} // namespace qarn
