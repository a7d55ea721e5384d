#include "http_response.h"

#include "fixed.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace vorn {
namespace {

// Body bytes kept while the reader is busy; the transfer pauses above this.
constexpr size_t max_buffered_body = 256 * 1024;
constexpr int max_redirects = 10;

struct curl_global {
	curl_global() { curl_global_init(CURL_GLOBAL_DEFAULT); }
	~curl_global() { curl_global_cleanup(); }
};

void ensure_curl()
{
	static curl_global global;
}

std::string trim(std::string_view text)
{
	const size_t start = text.find_first_not_of(" \t\r\n");
	if (start == std::string_view::npos)
		return {};
	const size_t end = text.find_last_not_of(" \t\r\n");
	return std::string(text.substr(start, end - start + 1));
}

bool is_safe_header_value(const std::string &value)
{
	return value.find_first_of("\r\n") == std::string::npos && value.find('\0') == std::string::npos;
}

} // namespace

struct http_response::handles {
	CURL *easy = nullptr;
	CURLM *multi = nullptr;
	curl_slist *headers = nullptr;
	char error[CURL_ERROR_SIZE] = "";

	~handles()
	{
		if (multi != nullptr && easy != nullptr)
			curl_multi_remove_handle(multi, easy);
		if (easy != nullptr)
			curl_easy_cleanup(easy);
		if (multi != nullptr)
			curl_multi_cleanup(multi);
		curl_slist_free_all(headers);
	}
};

http_response::http_response() : handles_(std::make_unique<handles>()) {}

http_response::~http_response() = default;

size_t http_response::on_body(char *data, size_t size, size_t count, void *self)
{
	auto *response = static_cast<http_response *>(self);
	if (response->body_.size() - response->body_offset_ >= max_buffered_body) {
		response->paused_ = true;
		return CURL_WRITEFUNC_PAUSE;
	}
	response->body_.append(data, size * count);
	return size * count;
}

void http_headers::take_line(std::string_view line)
{
	if (line.starts_with("HTTP/")) {
		headers_.clear();
		const size_t blank = line.find(' ');
		status_text_ = blank == std::string_view::npos ? std::string() : trim(line.substr(blank + 1));
		return;
	}
	const size_t colon = line.find(':');
	if (colon == std::string_view::npos)
		return;
	// A bare CR or a NUL inside a field reads as a blank: kept, it would
	// go back out in a request header (the stored entity tag), which the
	// client refuses to send, and no poll of that URL would get through.
	std::string value(line.substr(colon + 1));
	std::replace_if(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\0'; }, ' ');
	headers_.emplace_back(trim(line.substr(0, colon)), trim(value));
}

std::string http_headers::get(const std::string &name) const
{
	for (const auto &[key, value] : headers_)
		if (strcasecmp(key.c_str(), name.c_str()) == 0)
			return value;
	return {};
}

int64_t http_headers::content_length() const
{
	const std::string coding = get("Content-Encoding");
	if (!coding.empty() && strcasecmp(coding.c_str(), "identity") != 0)
		return -1;
	const std::string text = get("Content-Length");
	if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
		return -1;
	return std::stoll(text);
}

size_t http_response::on_header(char *data, size_t size, size_t count, void *self)
{
	auto *response = static_cast<http_response *>(self);
	response->headers_.take_line(std::string_view(data, size * count));
	return size * count;
}

std::unique_ptr<http_response> http_response::open(const http_request &request, std::string &error)
{
	ensure_curl();
	CURLU *parsed = curl_url();
	const CURLUcode parse_rc = curl_url_set(parsed, CURLUPART_URL, request.url.c_str(), 0);
	curl_url_cleanup(parsed);
	if (parse_rc != CURLUE_OK) {
		error = "parse \"" + request.url + "\": " + curl_url_strerror(parse_rc);
		return nullptr;
	}

	std::unique_ptr<http_response> response(new http_response());
	handles &h = *response->handles_;
	h.easy = curl_easy_init();
	h.multi = curl_multi_init();
	if (h.easy == nullptr || h.multi == nullptr) {
		error = "cannot create an HTTP client";
		return nullptr;
	}

	for (const auto &[name, value] : request.headers) {
		if (!is_safe_header_value(value)) {
			error = "net/http: invalid header field value for \"" + name + "\"";
			return nullptr;
		}
		h.headers = curl_slist_append(h.headers, (name + ": " + value).c_str());
	}
	// Only the headers above go out, besides the client's own.
	h.headers = curl_slist_append(h.headers, "Accept:");

	CURL *easy = h.easy;
	curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
	curl_easy_setopt(easy, CURLOPT_HTTPHEADER, h.headers);
	curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, h.error);
	curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
	curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
	curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
	curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
	curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(max_redirects));
	curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
	curl_easy_setopt(easy, CURLOPT_CAINFO, paths().ca_bundle.c_str());
	curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits().connect_secs));
	curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
	curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits().stall_secs));
	curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &http_response::on_body);
	curl_easy_setopt(easy, CURLOPT_WRITEDATA, response.get());
	curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &http_response::on_header);
	curl_easy_setopt(easy, CURLOPT_HEADERDATA, response.get());
	if (!request.client_certificate.empty()) {
		curl_blob blob{};
		blob.data = const_cast<char *>(request.client_certificate.data());
		blob.len = request.client_certificate.size();
		blob.flags = CURL_BLOB_COPY;
		curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
		curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &blob);
		curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
		curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &blob);
		// The client with the device certificate talks to the server itself.
		curl_easy_setopt(easy, CURLOPT_PROXY, "");
	}
	curl_multi_add_handle(h.multi, easy);

	if (!response->pump()) {
		error = response->transfer_error();
		return nullptr;
	}
	curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response->status_);
	response->status_text_ = response->headers_.status_text();
	if (response->status_text_.empty())
		response->status_text_ = std::to_string(response->status_);
	return response;
}

std::string http_response::transfer_error() const
{
	if (handles_->error[0] != '\0')
		return handles_->error;
	return curl_easy_strerror(static_cast<CURLcode>(result_));
}

bool http_response::pump()
{
	while (body_offset_ == body_.size() && !done_) {
		if (std::chrono::steady_clock::now() >= deadline_) {
			strncpy(handles_->error, "answer not complete in time", CURL_ERROR_SIZE - 1);
			result_ = CURLE_OPERATION_TIMEDOUT;
			done_ = true;
			return false;
		}
		if (paused_) {
			paused_ = false;
			curl_easy_pause(handles_->easy, CURLPAUSE_CONT);
			continue;
		}
		int running = 0;
		curl_multi_perform(handles_->multi, &running);
		int queued = 0;
		while (CURLMsg *message = curl_multi_info_read(handles_->multi, &queued)) {
			if (message->msg == CURLMSG_DONE) {
				done_ = true;
				result_ = message->data.result;
			}
		}
		if (body_offset_ == body_.size() && !done_)
			curl_multi_poll(handles_->multi, nullptr, 0, 1000, nullptr);
	}
	return result_ == CURLE_OK;
}

ptrdiff_t http_response::read(char *buffer, size_t size)
{
	if (body_offset_ == body_.size()) {
		body_.clear();
		body_offset_ = 0;
		if (!pump() && body_offset_ == body_.size())
			return fail(transfer_error());
		if (body_offset_ == body_.size())
			return 0;
	}
	const size_t n = std::min(size, body_.size() - body_offset_);
	std::memcpy(buffer, body_.data() + body_offset_, n);
	body_offset_ += n;
	return static_cast<ptrdiff_t>(n);
}

} // namespace vorn
