#include "download.h"

#include "exit_codes.h"
#include "extract.h"
#include "files.h"
#include "fixed.h"
#include "json_fields.h"
#include "log.h"
#include "system_info.h"
#include "validate.h"

#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <cctype>

namespace vorn {
namespace {

// A link reply names a version and a URL; anything larger is not one.
constexpr size_t max_link_reply = 64 * 1024;

std::string upper(std::string text)
{
	std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
	return text;
}

// The certificate file holds the certificate and its key; it counts as
// loaded only when both parse.
bool load_client_certificate(std::string &pem)
{
	std::string error;
	if (!read_file(paths().client_certificate, pem, error))
		return false;
	mbedtls_x509_crt certificate;
	mbedtls_pk_context key;
	mbedtls_x509_crt_init(&certificate);
	mbedtls_pk_init(&key);
	const auto *data = reinterpret_cast<const unsigned char *>(pem.c_str());
	const bool ok = mbedtls_x509_crt_parse(&certificate, data, pem.size() + 1) == 0 &&
		mbedtls_pk_parse_key(&key, data, pem.size() + 1, nullptr, 0) == 0;
	mbedtls_x509_crt_free(&certificate);
	mbedtls_pk_free(&key);
	return ok;
}

struct update_link {
	std::string id, version, link, type, platform;
};

// What does not decode stays empty, which the caller finds wanting.
update_link decode_link(const std::string &body)
{
	update_link reply;
	json value;
	std::string error;
	if (!json_parse(body, value, error))
		return reply;
	const json_field fields[] = {
		{"id", &reply.id},
		{"version", &reply.version},
		{"link", &reply.link},
		{"type", &reply.type},
		{"platform", &reply.platform},
	};
	json_read_object(value, fields, error);
	return reply;
}

bool read_link_reply(http_response &response, std::string &body)
{
	response.set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(limits().link_reply_secs));
	char buffer[4096];
	for (;;) {
		const ptrdiff_t n = response.read(buffer, sizeof(buffer));
		if (n == 0)
			return true;
		if (n < 0) {
			vlog("%s", response.error().c_str());
			return false;
		}
		if (body.size() + static_cast<size_t>(n) > max_link_reply) {
			vlog("link reply larger than %zu bytes", max_link_reply);
			return false;
		}
		body.append(buffer, static_cast<size_t>(n));
	}
}

} // namespace

bool caseInsenstiveContains(const std::string &text, const std::string &part)
{
	return upper(text).find(upper(part)) != std::string::npos;
}

std::unique_ptr<http_response> urlGet(const std::string &url, const HttpCache &cache)
{
	vlog("Downloading from URL %s ...\n", url.c_str());

	http_request request;
	request.url = url;
	if (!load_client_certificate(request.client_certificate)) {
		vlog("WARNING: Failed to load client certificates\n");
		request.client_certificate.clear();
	}

	const std::string etag = cache.GetETag(url);
	if (!etag.empty())
		request.headers.emplace_back("If-None-Match", etag);
	request.headers.emplace_back("X-Device-Id-0", "eth0");
	request.headers.emplace_back("X-Device-Key-0", systemGetEthernetMAC());
	request.headers.emplace_back("X-Device-Id-1", "serial");
	request.headers.emplace_back("X-Device-Key-1", systemGetSerialNo());
	request.headers.emplace_back("X-Device-Version", systemGetRootVersion());
	request.headers.emplace_back("X-Device-Model", "Omdal");
	request.headers.emplace_back("X-Device-Device", systemGetMachine());
	request.headers.emplace_back("User-Agent", "vorn-update-client");
	request.headers.emplace_back("X-Device-Mode", systemIsRescue() ? "Recovery" : "Update");

	std::string error;
	std::unique_ptr<http_response> response = http_response::open(request, error);
	if (!response) {
		vlog("%s", error.c_str());
		return nullptr;
	}
	if (response->status() != 200) {
		vlog("%s", response->status_text().c_str());
		return nullptr;
	}
	const std::string content_type = response->header("Content-Type");
	if (content_type.empty()) {
		vlog("received invalid Content-Type");
		return nullptr;
	}
	vlog("Received Content-Type: \"%s\"\n", content_type.c_str());
	return response;
}

int downloadImage(const Config &config, const std::string &url, HttpCache &cache, std::string &etag)
{
	etag.clear();
	std::unique_ptr<http_response> response = urlGet(url, cache);
	if (!response)
		return EXIT_NOTHING_DOWNLOADED;

	if (caseInsenstiveContains(response->header("Content-Type"), "application/json")) {
		std::string body;
		if (!read_link_reply(*response, body))
			return EXIT_NOTHING_DOWNLOADED;
		const update_link link = decode_link(body);
		if (!validateRootVersion(link.version))
			return EXIT_SAME_VERSION;
		response = urlGet(link.link, cache);
		if (!response)
			return EXIT_NOTHING_DOWNLOADED;
	}

	int64_t size = response->content_length();
	if (size < 0) {
		size = static_cast<int64_t>(config.SdCardRootKiB) * 1024;
		vlog("Cannot retrieve Content-Length, assuming image size %lld bytes\n", static_cast<long long>(size));
	} else {
		vlog("Remote Update image size is %lld bytes\n", static_cast<long long>(size));
	}

	if (!systemIsRescue() && config.QuitOnNoSDSpace && !systemCheckSDCardSpace(size))
		return EXIT_NO_SPACE;

	if (!extractTarStream(systemGetWorkDir(config), *response)) {
		vlog("cannot extract update image");
		return EXIT_UNPACK;
	}
	// The caller remembers the tag only once the package is installed, so that
	// a package that fails on the way is fetched again at the next poll.
	etag = response->header("ETag");
	return EXIT_OK;
}

} // namespace vorn
