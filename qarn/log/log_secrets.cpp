#include "qarn/log/log_secrets.h"

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace qarn {
namespace {

using secret_list = std::vector<std::string>;

struct secret_store {
	std::mutex mutex;
	std::map<std::string, secret_list> by_owner;
	// What log sites read: every owner's values, longest first, so that a
	// secret that contains another is masked whole.
	std::atomic<std::shared_ptr<const secret_list>> all;
};

secret_store &store()
{
	// Never destroyed: records may be redacted while static objects go.
	static secret_store *s = new secret_store;
	return *s;
}

constexpr std::string_view secret_key_words[] = {
	"token", "password", "passwd", "secret", "credential", "authorization", "api_key", "apikey", "access_code",
};

char lower(char c) noexcept
{
	return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_alnum(char c) noexcept
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_key_char(char c) noexcept
{
	return is_alnum(c) || c == '_' || c == '-';
}

bool is_base64url_char(char c) noexcept
{
	return is_alnum(c) || c == '_' || c == '-';
}

// The characters of a credential after "Bearer " or "Basic " (RFC 7235's token68).
bool is_token68_char(char c) noexcept
{
	return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}

bool is_space(char c) noexcept
{
	return c == ' ' || c == '\t';
}

// Ends an unquoted value: "password=abc&user=x", "token: abc, next".
bool ends_bare_value(char c) noexcept
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '&' || c == ',' || c == ';' ||
	       c == '}' || c == ']' || c == ')' || c == '"' || c == '\'' || c == '<' || c == '>';
}

bool starts_with_nocase(std::string_view text, size_t pos, std::string_view word) noexcept
{
	if (text.size() - pos < word.size())
		return false;
	for (size_t i = 0; i < word.size(); ++i)
		if (lower(text[pos + i]) != word[i])
			return false;
	return true;
}

struct span {
	size_t begin;
	size_t end;
};

using span_list = absl::InlinedVector<span, 4>;

void add_span(span_list &spans, size_t begin, size_t end)
{
	if (end > begin)
		spans.push_back({begin, end});
}

void find_registered(std::string_view text, const secret_list &secrets, span_list &spans)
{
	for (const std::string &secret : secrets)
		for (size_t pos = text.find(secret); pos != std::string_view::npos;
		     pos = text.find(secret, pos + secret.size()))
			add_span(spans, pos, pos + secret.size());
}

// "Bearer <credential>" and "Basic <credential>", in any case.
void find_auth_credentials(std::string_view text, span_list &spans)
{
	for (size_t i = 0; i < text.size(); ++i) {
		const char c = lower(text[i]);
		if (c != 'b' || (i > 0 && is_alnum(text[i - 1])))
			continue;
		size_t j;
		if (starts_with_nocase(text, i, "bearer"))
			j = i + 6;
		else if (starts_with_nocase(text, i, "basic"))
			j = i + 5;
		else
			continue;
		if (j >= text.size() || !is_space(text[j]))
			continue;
		while (j < text.size() && is_space(text[j]))
			++j;
		size_t end = j;
		while (end < text.size() && is_token68_char(text[end]))
			++end;
		// Short words after "basic" are prose ("basic auth"), not credentials.
		if (end - j >= 8)
			add_span(spans, j, end);
		i = end;
	}
}

// JSON Web Tokens: base64url of a JSON header, which always begins "eyJ".
void find_jwts(std::string_view text, span_list &spans)
{
	for (size_t pos = text.find("eyJ"); pos != std::string_view::npos; pos = text.find("eyJ", pos + 1)) {
		if (pos > 0 && is_base64url_char(text[pos - 1]))
			continue;
		size_t end = pos;
		while (end < text.size() && (is_base64url_char(text[end]) || text[end] == '.'))
			++end;
		if (end - pos >= 16) {
			add_span(spans, pos, end);
			pos = end;
		}
	}
}

// "scheme://user:password@host"
void find_url_passwords(std::string_view text, span_list &spans)
{
	for (size_t pos = text.find("://"); pos != std::string_view::npos; pos = text.find("://", pos + 3)) {
		size_t colon = std::string_view::npos;
		for (size_t i = pos + 3; i < text.size(); ++i) {
			const char c = text[i];
			if (c == ':' && colon == std::string_view::npos) {
				colon = i;
			} else if (c == '@') {
				if (colon != std::string_view::npos)
					add_span(spans, colon + 1, i);
				break;
			} else if (c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || is_space(c) ||
				   c == '\n') {
				break;
			}
		}
	}
}

// The end of a quoted value that starts at pos (just after the opening
// quote); a value cut off by truncation runs to the end.
size_t quoted_value_end(std::string_view text, size_t pos, char quote, bool escaped_quotes)
{
	for (size_t i = pos; i < text.size(); ++i) {
		if (escaped_quotes) {
			if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == quote)
				return i;
			continue;
		}
		if (text[i] == '\\') {
			++i;
			continue;
		}
		if (text[i] == quote)
			return i;
	}
	return text.size();
}

// A value named by a secret key: "access_token": "...", password=...,
// token: '...', and JSON inside a JSON string (\"token\":\"...\").
void find_named_values(std::string_view text, span_list &spans)
{
	size_t i = 0;
	while (i < text.size()) {
		if (!is_key_char(text[i])) {
			++i;
			continue;
		}
		const size_t key_begin = i;
		while (i < text.size() && is_key_char(text[i]))
			++i;
		const size_t key_end = i;

		// The separator is looked for first: it is rare, the key test is not.
		size_t j = key_end;
		if (j + 1 < text.size() && text[j] == '\\' && text[j + 1] == '"')
			j += 2;
		else if (j < text.size() && (text[j] == '"' || text[j] == '\''))
			++j;
		while (j < text.size() && is_space(text[j]))
			++j;
		if (j >= text.size() || (text[j] != ':' && text[j] != '='))
			continue;
		if (!is_secret_key(text.substr(key_begin, key_end - key_begin)))
			continue;
		++j;
		while (j < text.size() && is_space(text[j]))
			++j;
		if (j >= text.size())
			break;

		size_t begin;
		size_t end;
		if (text[j] == '\\' && j + 1 < text.size() && text[j + 1] == '"') {
			begin = j + 2;
			end = quoted_value_end(text, begin, '"', true);
		} else if (text[j] == '"' || text[j] == '\'') {
			begin = j + 1;
			end = quoted_value_end(text, begin, text[j], false);
		} else {
			begin = j;
			// "Authorization: Bearer abc": the scheme stays readable.
			if (starts_with_nocase(text, begin, "bearer ") || starts_with_nocase(text, begin, "basic ")) {
				while (begin < text.size() && !is_space(text[begin]))
					++begin;
				while (begin < text.size() && is_space(text[begin]))
					++begin;
			}
			end = begin;
			while (end < text.size() && !ends_bare_value(text[end]))
				++end;
		}
		add_span(spans, begin, end);
		i = std::max(end, j);
	}
}

// The text with every secret masked; nothing when there is none, so a clean
// text costs no allocation.
std::optional<std::string> redacted(std::string_view text)
{
	span_list spans;
	if (const std::shared_ptr<const secret_list> secrets = store().all.load())
		find_registered(text, *secrets, spans);
	find_auth_credentials(text, spans);
	find_jwts(text, spans);
	find_url_passwords(text, spans);
	find_named_values(text, spans);
	if (spans.empty())
		return std::nullopt;

	std::sort(spans.begin(), spans.end(), [](const span &a, const span &b) { return a.begin < b.begin; });
	std::string out;
	out.reserve(text.size());
	size_t pos = 0;
	for (size_t k = 0; k < spans.size();) {
		size_t begin = spans[k].begin;
		size_t end = spans[k].end;
		for (++k; k < spans.size() && spans[k].begin < end; ++k)
			end = std::max(end, spans[k].end);
		begin = std::max(begin, pos);
		out.append(text.substr(pos, begin - pos));
		out.append(LOG_REDACTED);
		pos = end;
	}
	out.append(text.substr(pos));
	if (out == text)
		return std::nullopt;
	return out;
}

void adjust_bytes(log_entry &entry, size_t old_length, size_t new_length)
{
	const int64_t bytes = int64_t{entry.bytes} + static_cast<int64_t>(new_length) - static_cast<int64_t>(old_length);
	entry.bytes = static_cast<uint32_t>(std::max<int64_t>(bytes, log_entry::BASE_BYTES));
}

bool ret_has_secret(const ret_t &ret)
{
	for (ret_t node = ret; node; node = node->get_cause())
		if (redacted(node->get_message()))
			return true;
	return false;
}

// The new value of a key/value part, or nothing when it stays.
struct kv_redactor {
	const log_kv &kv;

	std::optional<log_value> operator()(const char *text) const
	{
		if (text == nullptr || *text == '\0')
			return std::nullopt;
		if (is_secret_key(kv.key != nullptr ? kv.key : ""))
			return log_value{std::string(LOG_REDACTED)};
		if (auto out = redacted(text))
			return log_value{std::move(*out)};
		return std::nullopt;
	}
	std::optional<log_value> operator()(const std::string &text) const
	{
		// An empty value gives nothing away and says that there is none.
		if (text.empty() || text == LOG_REDACTED)
			return std::nullopt;
		if (is_secret_key(kv.key != nullptr ? kv.key : ""))
			return log_value{std::string(LOG_REDACTED)};
		if (auto out = redacted(text))
			return log_value{std::move(*out)};
		return std::nullopt;
	}
	std::optional<log_value> operator()(const std::shared_ptr<const std::string> &text) const
	{
		if (!text || text->empty() || *text == LOG_REDACTED)
			return std::nullopt;
		if (is_secret_key(kv.key != nullptr ? kv.key : ""))
			return log_value{std::make_shared<const std::string>(LOG_REDACTED)};
		if (auto out = redacted(*text))
			return log_value{std::make_shared<const std::string>(std::move(*out))};
		return std::nullopt;
	}
	template <typename T>
	std::optional<log_value> operator()(const T &) const
	{
		return std::nullopt;
	}
};

size_t value_bytes(const log_value &value)
{
	if (const auto *text = std::get_if<std::string>(&value))
		return text->size();
	if (std::holds_alternative<std::shared_ptr<const std::string>>(value))
		return log_entry::SHARED_STRING_BYTES;
	return 0;
}

} // namespace

void set_log_secrets(const std::string &owner, std::vector<std::string> values)
{
	secret_store &s = store();
	const std::lock_guard lock(s.mutex);
	std::erase_if(values, [](const std::string &v) { return v.size() < LOG_SECRET_MIN_LENGTH; });
	if (values.empty())
		s.by_owner.erase(owner);
	else
		s.by_owner[owner] = std::move(values);

	auto all = std::make_shared<secret_list>();
	for (const auto &[name, list] : s.by_owner)
		all->insert(all->end(), list.begin(), list.end());
	std::sort(all->begin(), all->end(),
		  [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
	all->erase(std::unique(all->begin(), all->end()), all->end());
	if (all->empty())
		s.all.store(nullptr);
	else
		s.all.store(std::move(all));
}

bool is_secret_key(std::string_view key) noexcept
{
	for (std::string_view word : secret_key_words) {
		if (key.size() < word.size())
			continue;
		for (size_t pos = 0; pos + word.size() <= key.size(); ++pos) {
			size_t i = 0;
			for (; i < word.size(); ++i) {
				char c = lower(key[pos + i]);
				if (c == '-')
					c = '_';
				if (c != word[i])
					break;
			}
			if (i == word.size())
				return true;
		}
	}
	return false;
}

bool redact_log_text(std::string &text)
{
	std::optional<std::string> out = redacted(text);
	if (!out)
		return false;
	text = std::move(*out);
	return true;
}

void redact_log_entry(log_entry &entry)
{
	for (log_part &part : entry.parts) {
		if (const char **literal = std::get_if<const char *>(&part)) {
			// Meant to be literals, which hold no secret; checked all the same,
			// since a pointer to a runtime text would otherwise slip through.
			if (*literal == nullptr)
				continue;
			if (std::optional<std::string> out = redacted(*literal)) {
				adjust_bytes(entry, 0, out->size());
				part = std::move(*out);
			}
		} else if (auto *text = std::get_if<std::string>(&part)) {
			if (std::optional<std::string> out = redacted(*text)) {
				adjust_bytes(entry, text->size(), out->size());
				*text = std::move(*out);
			}
		} else if (auto *kv = std::get_if<log_kv>(&part)) {
			if (std::optional<log_value> value = std::visit(kv_redactor{*kv}, kv->value)) {
				adjust_bytes(entry, value_bytes(kv->value), value_bytes(*value));
				kv->value = std::move(*value);
			}
		} else if (auto *ret = std::get_if<ret_t>(&part)) {
			// Results are shared and never changed: the part becomes its
			// text, masked.
			if (!ret_has_secret(*ret))
				continue;
			std::string message = ret_to_string(*ret, false);
			redact_log_text(message);
			adjust_bytes(entry, log_entry::RET_BYTES, message.size());
			part = std::move(message);
		}
	}
}

} // namespace qarn
