/*
 * Reads a JSON file that points the player at service hosts on the same machine, and applies it to
 * the configuration in two phases. The first phase reads the file, then checks its hosts,
 * settings, connectivity URL and CA file without writing anything. Only then does the second phase
 * install the CA and write hosts and settings at the ARGUMENT level. Keep new checks in the first
 * phase, or a refused file could leave half of its values behind.
 */
#include "qarn/development_backend.h"

#include "qarn/config.h"
#include "qarn/http/url.h"
#include "qarn/log/log.h"
#include "qarn/service_hosts.h"
#include "qarn/socket/ssl_context.h"
#include "util/json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json-c/json_object.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace qarn {
namespace {

// The limit is 262144 bytes and applies to the JSON file and the CA file alike; a file of exactly
// that size is still accepted.
constexpr off_t DEVELOPMENT_FILE_MAX_BYTES = 256 * 1024;

// Only the player's own user may have written what it is about to trust.
[[nodiscard]] ret_t read_private_file(const char *path, std::string &out)
{
	// O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and
	// O_CLOEXEC keeps the descriptor out of programs the process starts.
	const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
	if (fd < 0)
		return QARN_RET(FAIL_NOT_FOUND, "Cannot open '%s'", path);
	struct stat info {};
	std::string text;
	ret_t ret;
	// The checks use the open descriptor and not the path, so they describe the very file that is
	// read below, even if the path is replaced meanwhile.
	if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
		ret = QARN_RET(FAIL_ACCESS_DENIED, "'%s' is no regular file", path);
	else if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
		ret = QARN_RET(FAIL_ACCESS_DENIED, "'%s' must belong to this user and be writable by nobody else", path);
	else if (info.st_size > DEVELOPMENT_FILE_MAX_BYTES)
		ret = QARN_RET(FAIL_BAD_DATA, "'%s' is too large", path);
	else {
		// The size is fixed by the fstat above, so bytes appended later are not read.
		text.resize(static_cast<size_t>(info.st_size));
		size_t done = 0;
		while (done < text.size()) {
			const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
			// A signal interrupted the read before it delivered anything, so the same read is
			// tried again.
			if (n < 0 && errno == EINTR)
				continue;
			// End of file or an error leaves done short of the size, which the comparison after
			// the loop reports as a failure.
			if (n <= 0)
				break;
			done += static_cast<size_t>(n);
		}
		if (done != text.size())
			ret = QARN_RET(FAIL_BAD_DATA, "Cannot read '%s'", path);
	}
	::close(fd);
	// A ret_t tests true when it holds a failure, so out is written on success only and keeps its
	// old content otherwise.
	if (!ret)
		out = std::move(text);
	return ret;
}

bool is_loopback_https_origin(const std::string &value)
{
	const http::url url(value);
	return url.scheme == "https" && url.username.empty() && url.password.empty() && is_loopback_host(url.host);
}

bool is_service_host_key(std::string_view key)
{
	const host_table &keys = host_override_keys();
	return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Stops at the first bad entry. The caller then drops whatever out has collected so far, as
// nothing is applied yet.
[[nodiscard]] ret_t development_hosts(json_object *hosts, std::vector<std::pair<std::string, std::string>> &out)
{
	if (hosts == nullptr || !json_object_is_type(hosts, json_type_object))
		return QARN_RET(FAIL_BAD_DATA, "\"hosts\" is no object");
	json_object_object_foreach(hosts, key, value)
	{
		if (!is_service_host_key(key))
			return QARN_RET(FAIL_BAD_DATA, "\"%s\" is no service host setting", key);
		// A value that is no text is read as an empty one, which has no https scheme and is
		// refused below.
		const char *text = json_object_is_type(value, json_type_string) ? json_object_get_string(value) : "";
		if (!is_loopback_https_origin(text))
			return QARN_RET(FAIL_ACCESS_DENIED, "\"%s\" is no https origin on this machine", key);
		out.emplace_back(key, text);
	}
	return {};
}

// The settings a host would give at its start (the web interface on, a
// port), each checked as any value from outside is. A service host is no
// such setting: it goes under "hosts", where it must be on this machine.
[[nodiscard]] ret_t checked_settings(const qarn_config &config, json_object *settings)
{
	// The "settings" member is optional, unlike "hosts", whose absence is an error.
	if (settings == nullptr)
		return {};
	if (!json_object_is_type(settings, json_type_object))
		return QARN_RET(FAIL_BAD_DATA, "\"settings\" is no object");
	json_object_object_foreach(settings, key, value)
	{
		if (is_service_host_key(key))
			return QARN_RET(FAIL_ACCESS_DENIED, "\"%s\" belongs under \"hosts\", not \"settings\"", key);
		// A key path ends with nullptr; here it is one top-level key.
		const char *keys[] = {key, nullptr};
		if (ret_t ret = config.check_setting(keys, value))
			return ret;
	}
	return {};
}

} // namespace

ret_t apply_development_backend_file(qarn_config &config, const char *path)
{
	std::string text;
	if (ret_t ret = read_private_file(path, text))
		return ret;
	const json_ptr file = json_parse_string(text);
	if (!file || !json_object_is_type(file.get(), json_type_object))
		return QARN_RET(FAIL_PARSE_ERROR, "'%s' is no JSON object", path);
	std::vector<std::pair<std::string, std::string>> hosts;
	if (ret_t ret = development_hosts(json_get_object(file.get(), "hosts"), hosts))
		return ret;
	if (ret_t ret = checked_settings(config, json_get_object(file.get(), "settings")))
		return ret;
	const std::string connectivity = json_get_string(file.get(), "connectivity_url");
	if (!connectivity.empty() && !is_loopback_https_origin(connectivity))
		return QARN_RET(FAIL_ACCESS_DENIED, "\"connectivity_url\" is no https origin on this machine");
	const std::string ca_file = json_get_string(file.get(), "ca_file");
	std::string pem;
	// The CA file is required: without "ca_file" the path is empty, the open fails and the whole
	// file is refused. It must pass the same ownership and mode checks as the JSON file.
	if (ret_t ret = read_private_file(ca_file.c_str(), pem))
		return ret;
	// The last step that can refuse the file, placed before the first configuration write so that
	// a rejected certificate text leaves the settings unchanged.
	if (ret_t ret = set_extra_trusted_pem_checked(std::move(pem)))
		return ret;
	for (const auto &[key, value] : hosts)
		config.set_string(config_level::ARGUMENT, value, key.c_str(), nullptr);
	if (!connectivity.empty())
		set_development_connectivity_url(connectivity);
	if (json_object *settings = json_get_object(file.get(), "settings")) {
		json_object_object_foreach(settings, key, value)
		{
			const char *keys[] = {key, nullptr};
			// The parsed file still owns value and frees it on return, so the configuration gets a
			// copy of its own.
			config.set_va(config_level::ARGUMENT, json_deep_copy(value), keys);
		}
	}
	QARN_LOG(LOG_CORVO, log_severity::WARN)
		.append_cstr("Development back end: ")
		.append_kv({"hosts", std::to_string(hosts.size())})
		.append_cstr(" service hosts on this machine, its CA trusted");
	return {};
}

ret_t apply_development_backend(qarn_config &config)
{
	const char *path = std::getenv(DEVELOPMENT_BACKEND_VARIABLE);
	// An empty variable counts as unset.
	if (path == nullptr || *path == '\0')
		return {};
#ifdef VANTREL_DEVELOPMENT_BACKEND
	return apply_development_backend_file(config, path);
#else
	QARN_LOG(LOG_CORVO, log_severity::WARN)
		.append_cstr("This build takes no development back end; ignoring ")
		.append_cstr(DEVELOPMENT_BACKEND_VARIABLE);
	return {};
#endif
}

} // namespace qarn
