#include "qarn/webserver/socket_taken.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace qarn {
namespace {

// The kernel's tcp_info goes on past the C library's with the byte counts
// (Linux 4.1); its own header cannot stand beside the C library's.
struct tcp_info_counts {
	tcp_info head;
	uint64_t pacing_rate;
	uint64_t max_pacing_rate;
	uint64_t bytes_acked;
	uint64_t bytes_received;
};
static_assert(offsetof(tcp_info_counts, bytes_received) == 128, "the kernel's layout of tcp_info");

} // namespace

std::optional<socket_bytes> bytes_of(int fd)
{
	tcp_info_counts info{};
	socklen_t size = sizeof(info);
	if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || size < sizeof(info))
		return std::nullopt;
	// Asked second: bytes that arrive between the two calls make the count
	// smaller, never larger.
	int waiting = 0;
	if (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting < 0 || static_cast<uint64_t>(waiting) > info.bytes_received)
		return std::nullopt;
	return socket_bytes{info.bytes_received - static_cast<uint64_t>(waiting), static_cast<uint64_t>(waiting),
			    info.head.tcpi_total_retrans};
}

std::optional<uint64_t> bytes_taken_from(int fd)
{
	const std::optional<socket_bytes> bytes = bytes_of(fd);
	if (!bytes)
		return std::nullopt;
	return bytes->taken;
}

} // namespace qarn
