/*
 * Builds a reply's head and body up front and later writes them to a client in pieces. Both
 * builders put the full length into the head and keep the body back for a HEAD, so the writer
 * simply sends whatever the reply holds. The write loop asks for the piece at its current offset,
 * from memory or from the open file, and sends it. A short write ends the reply with an error.
 */
#include "qarn/webserver/web_reply.h"

#include <algorithm>
#include <civetweb.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qarn {
namespace {

std::string head_text(int status, std::string_view content_type, uint64_t length, std::string_view extra)
{
	return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}{}Cache-Control: no-store\r\n"
			   // The server closes the connection after each reply.
			   "Connection: close\r\n\r\n",
			   status, mg_get_response_code_text(nullptr, status), content_type, length, extra,
			   WEB_REPLY_HEADERS);
}

// A write that timed out or lost its client part way reports the bytes it
// wrote.
size_t write_some(mg_connection *conn, std::string_view bytes)
{
	const int written = mg_write(conn, bytes.data(), bytes.size());
	return written > 0 ? static_cast<size_t>(written) : 0;
}

// Called after a write fell short. The deadline only chooses between the two error codes here; it
// does not interrupt the write loop.
ret_t cut_short(const std::string &uri, uint64_t sent, uint64_t size, time_point_ns deadline)
{
	if (steady_now() >= deadline)
		return QARN_RET(FAIL_TIMEOUT,
				"Writing the reply to '%s' failed: not done by its deadline, after %llu of %llu bytes of "
				"its body",
				uri.c_str(), static_cast<unsigned long long>(sent), static_cast<unsigned long long>(size));
	return QARN_RET(FAIL_BROKEN_PIPE, "Writing the reply to '%s' failed after %llu of %llu bytes of its body", uri.c_str(),
			static_cast<unsigned long long>(sent), static_cast<unsigned long long>(size));
}

} // namespace

web_reply web_reply::buffer(int status, std::string_view body, std::string_view content_type,
			    std::string_view extra_head, bool head_only)
{
	web_reply reply;
	reply.head_ = head_text(status, fmt::format("{}; charset=utf8", content_type), body.size(), extra_head);
	if (!head_only)
		reply.body_ = body;
	return reply;
}

web_reply web_reply::file(const std::string &path, bool head_only)
{
	unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
	struct stat info {};
	// The checks use the open descriptor, so a path replaced meanwhile cannot swap the file. A
	// directory can be opened read-only too; S_ISREG turns it away.
	if (!fd.is_valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
		return buffer(404, "File not found", "text/plain", "", head_only);
	web_reply reply;
	reply.head_ = head_text(200, mg_get_builtin_mime_type(path.c_str()), static_cast<uint64_t>(info.st_size), "");
	if (!head_only) {
		reply.file_ = std::move(fd);
		// Stays 0 for a HEAD, so write_to() sends the head alone.
		reply.file_size_ = static_cast<uint64_t>(info.st_size);
	}
	return reply;
}

// For example, 20000 bytes are 2 whole seconds at 8192 a second and 3616 bytes over, about 0.44 s:
// 32.44 s with the floor.
duration_ns web_reply::write_allowance(uint64_t bytes)
{
	// In two parts, so that no size overflows the nanoseconds.
	return WRITE_FLOOR + static_cast<duration_ns>(bytes / WRITE_RATE) * NS_PER_SEC +
	       static_cast<duration_ns>(bytes % WRITE_RATE) * NS_PER_SEC / static_cast<duration_ns>(WRITE_RATE);
}

ret_t web_reply::write_to(mg_connection *conn, const std::string &uri, time_point_ns deadline) const
{
	const uint64_t size = body_.size() + file_size_;
	if (write_some(conn, head_) != head_.size())
		return cut_short(uri, 0, size, deadline);
	char chunk[CHUNK];
	// An empty body skips the loop. sent is also the read offset, so after a short read the next
	// piece starts where that one ended.
	for (uint64_t sent = 0; sent < size;) {
		std::string_view piece;
		if (ret_t r = next_piece(uri, sent, chunk, piece))
			return r;
		const size_t written = write_some(conn, piece);
		sent += written;
		if (written != piece.size())
			return cut_short(uri, sent, size, deadline);
	}
	return {};
}

ret_t web_reply::next_piece(const std::string &uri, uint64_t sent, char (&chunk)[CHUNK], std::string_view &piece) const
{
	// Without a descriptor the body is in memory, and the piece is a view into body_ with no copy.
	if (!file_.is_valid()) {
		piece = std::string_view(body_).substr(static_cast<size_t>(sent), CHUNK);
		return {};
	}
	// Capped by the size the head announced: a file that has grown since is cut there.
	const size_t want = static_cast<size_t>(std::min<uint64_t>(CHUNK, file_size_ - sent));
	const ssize_t got = ::pread(file_.get(), chunk, want, static_cast<off_t>(sent));
	// Zero means the file shrank after it was opened. The head has gone out with the old length,
	// so the reply can only be broken off.
	if (got <= 0)
		return QARN_RET(FAIL_READ_FILE, "The file of '%s' ended after %llu of %llu bytes", uri.c_str(),
				static_cast<unsigned long long>(sent), static_cast<unsigned long long>(file_size_));
	piece = std::string_view(chunk, static_cast<size_t>(got));
	return {};
}

} // namespace qarn
