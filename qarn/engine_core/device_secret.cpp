#include "qarn/engine_core/device_secret.h"

#include "qarn/config.h"
#include "qarn/log/log.h"
#include "qarn/log/log_secrets.h"
#include "util/errno_text.h"
#include "util/file_ops.h"
#include "util/unique_fd.h"

#include <fmt/format.h>
#include <mbedtls/platform_util.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>

namespace qarn {
namespace {

constexpr size_t SECRET_BYTES = 32;
constexpr size_t SECRET_DIGITS = 2 * SECRET_BYTES;
// The digits and a line break; a longer file is damaged, and no more of it
// is read.
constexpr size_t FILE_SIZE = SECRET_DIGITS + 1;
constexpr const char *LOG_SECRET_OWNER = "device_secret";

std::mutex &secret_file_mutex()
{
	static std::mutex mutex;
	return mutex;
}

// Clears a text that held the secret on every way out of a scope.
struct wiped_text {
	std::string text;
	~wiped_text()
	{
		// Within the capacity: what a shrink left behind goes too.
		text.resize(text.capacity());
		mbedtls_platform_zeroize(text.data(), text.size());
	}
};

bool is_secret_text(std::string_view text)
{
	return text.size() == FILE_SIZE && text.back() == '\n' &&
	       std::all_of(text.begin(), text.end() - 1,
			   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// unusable: the file is there but cannot be trusted, and is replaced;
// unreadable: it could not be read for a reason that says nothing of it (a
// full descriptor table, an I/O error, a denied path), and is kept.
enum class secret_file { usable, missing, unusable, unreadable };

// Why a file that opened cannot hold the device's secret; empty when it can.
std::string unusable_because(const struct stat &st)
{
	if (!S_ISREG(st.st_mode))
		return "not a regular file";
	if (st.st_uid != ::geteuid())
		return fmt::format("owned by uid {}", st.st_uid);
	// Readable by others, the secret may be known; writable, it may be theirs.
	if ((st.st_mode & 077) != 0)
		return fmt::format("mode {:o} lets others in", st.st_mode & 07777);
	return {};
}

// Why a file that did not open is unusable, or unreadable when what can be
// seen of it without opening it is in order (or nothing can be seen).
secret_file refused_open(const std::string &path, int err, std::string &why)
{
	if (err == ELOOP) {
		why = "a symbolic link";
		return secret_file::unusable;
	}
	struct stat st {};
	if (::lstat(path.c_str(), &st) == 0) {
		if (why = unusable_because(st); !why.empty())
			return secret_file::unusable;
	}
	why = "not readable: " + errno_text(err);
	return secret_file::unreadable;
}

// The file's secret digits, or why there are none. O_NOFOLLOW refuses a
// symbolic link, O_NONBLOCK a FIFO that would block the open.
secret_file read_secret_file(const std::string &path, std::string &secret, std::string &why)
{
	unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
	if (!fd.is_valid()) {
		const int err = errno;
		if (err == ENOENT)
			return secret_file::missing;
		return refused_open(path, err, why);
	}
	struct stat st {};
	if (::fstat(fd.get(), &st) != 0) {
		why = "no status: " + errno_text(errno);
		return secret_file::unreadable;
	}
	if (why = unusable_because(st); !why.empty())
		return secret_file::unusable;
	wiped_text text;
	text.text.resize(FILE_SIZE + 1);
	size_t filled = 0;
	while (filled < text.text.size()) {
		const ssize_t n = ::read(fd.get(), text.text.data() + filled, text.text.size() - filled);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			why = "not readable: " + errno_text(errno);
			return secret_file::unreadable;
		}
		if (n == 0)
			break;
		filled += static_cast<size_t>(n);
	}
	text.text.resize(filled);
	if (!is_secret_text(text.text)) {
		why = fmt::format("damaged ({} bytes)", filled);
		return secret_file::unusable;
	}
	secret.assign(text.text, 0, SECRET_DIGITS);
	return secret_file::usable;
}

// A new secret, kept in path before it is handed out: a secret that is not
// on the disk would leave the files cached under it stray at the next start.
ret_t make_secret_file(const std::string &path, std::string &secret)
{
	std::array<uint8_t, SECRET_BYTES> bytes{};
	ret_t made = fill_system_random(bytes, "the device secret");
	wiped_text text;
	if (!made)
		text.text = lower_hex(bytes);
	mbedtls_platform_zeroize(bytes.data(), bytes.size());
	if (made)
		return made;
	// Registered before it is written: a failure's record names the path only.
	set_log_secrets(LOG_SECRET_OWNER, {text.text});
	if (ret_t written = write_file_from_string(path, text.text + "\n", 0600))
		return written;
	secret = text.text;
	return {};
}

} // namespace

ret_t load_device_secret(const std::string &directory, std::string &out)
{
	const std::lock_guard lock(secret_file_mutex());
	const std::string path = directory + "/" + DEVICE_SECRET_FILE_NAME;
	wiped_text secret;
	std::string why;
	const secret_file found = read_secret_file(path, secret.text, why);
	if (found == secret_file::usable) {
		set_log_secrets(LOG_SECRET_OWNER, {secret.text});
		out = secret.text;
		return {};
	}
	// A new secret would stray the whole cache over what may pass by the
	// next start: this start goes without a key, and the caller says so.
	if (found == secret_file::unreadable)
		return QARN_RET(FAIL_READ_FILE, "The device secret file '%s' is kept, %s: no cache key for this start",
				path, why);
	if (ret_t made = make_secret_file(path, secret.text))
		return ret_chain(made,
				 QARN_RET(FAIL_WRITE_FILE, "No device secret could be made and kept in '%s'", path));
	if (found == secret_file::missing)
		QARN_LOG(LOG_ENGINE, log_severity::NOTICE)
			.append_cstr("Made the device's own secret for its cache key in '")
			.append_kv({"file", path})
			.append_cstr("'");
	else
		QARN_LOG(LOG_ENGINE, log_severity::WARN)
			.append_cstr("The device secret file '")
			.append_kv({"file", path})
			.append_cstr("' was ")
			.append_string(why)
			.append_cstr(": a new secret replaces it, and the tracks cached under the old one are "
				     "cleaned and fetched again");
	out = secret.text;
	return {};
}

ret_t make_device_cache_key(const qarn_config &config, std::string_view device_id, std::string &key_id,
			    std::unique_ptr<cache_cipher> &cipher)
{
	wiped_text secret{config.get_string("vendor_secret", nullptr)};
	std::string_view salt = device_id;
	if (secret.text.empty()) {
		if (ret_t r = load_device_secret(config.get_string("diskcache_dir", nullptr, "cache"), secret.text))
			return r;
		salt = {};
	}
	std::string id;
	std::unique_ptr<cache_cipher> made;
	if (ret_t r = cache_key_id_for(secret.text, salt, id))
		return r;
	if (ret_t r = cache_cipher::create(secret.text, salt, id, made))
		return r;
	key_id = std::move(id);
	cipher = std::move(made);
	return {};
}

} // namespace qarn
