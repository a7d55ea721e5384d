#include "qarn/track/track_id.h"

#include "util/nlohmann_json.h"

#include <algorithm>
#include <cstring>
#include <ostream>

namespace qarn {

qarn_track_id::qarn_track_id(std::string_view text)
{
	short_[0] = '\0';
	assign(text);
}

qarn_track_id::qarn_track_id(const char *text)
{
	short_[0] = '\0';
	assign(text != nullptr ? std::string_view(text) : std::string_view());
}

qarn_track_id::qarn_track_id(const qarn_track_id &other) : hash(other.hash), length_(other.length_)
{
	if (other.is_long()) {
		long_ = new char[length_ + 1];
		std::memcpy(long_, other.long_, length_ + size_t{1});
	} else {
		std::memcpy(short_, other.short_, length_ + size_t{1});
	}
}

qarn_track_id::qarn_track_id(qarn_track_id &&other) noexcept : hash(other.hash), length_(other.length_)
{
	take(other);
}

qarn_track_id &qarn_track_id::operator=(const qarn_track_id &other)
{
	if (this != &other) {
		qarn_track_id copy(other);
		*this = std::move(copy);
	}
	return *this;
}

qarn_track_id &qarn_track_id::operator=(qarn_track_id &&other) noexcept
{
	if (this != &other) {
		release();
		hash = other.hash;
		length_ = other.length_;
		take(other);
	}
	return *this;
}

void qarn_track_id::take(qarn_track_id &other) noexcept
{
	// The text, wherever it lies, now belongs to this id.
	if (other.is_long())
		long_ = other.long_;
	else
		std::memcpy(short_, other.short_, other.length_ + size_t{1});
	other.length_ = 0;
	other.short_[0] = '\0';
	other.hash = FNV1A_32_BASIS;
}

qarn_track_id::~qarn_track_id()
{
	release();
}

void qarn_track_id::release() noexcept
{
	if (is_long())
		delete[] long_;
	length_ = 0;
	short_[0] = '\0';
}

void qarn_track_id::assign(std::string_view text)
{
	release();
	if (text.size() >= ID_SIZE) {
		// The bounded copy refuses it and says so.
		char refused[ID_SIZE];
		qarn_cpy_real(refused, text, ID_SIZE, QARN_FFL);
		text = {};
	}
	// The text ends at its first zero byte, as the stored field does.
	text = text.substr(0, std::min(text.size(), text.find('\0')));
	length_ = static_cast<uint8_t>(text.size());
	char *to = short_;
	if (is_long()) {
		long_ = new char[length_ + 1];
		to = long_;
	}
	if (!text.empty())
		std::memcpy(to, text.data(), text.size());
	to[text.size()] = '\0';
	hash = fnv1a_32_string(FNV1A_32_BASIS, text);
}

bool operator<(const qarn_track_id &a, const qarn_track_id &b) noexcept
{
	return std::strcmp(a.c_str(), b.c_str()) < 0;
}

void qarn_track_id::append_field(std::string &out) const
{
	out.append(c_str(), length_);
	out.append(ID_SIZE - length_, '\0');
}

ret_t qarn_track_id::serialize(qarn_file_interface &file) const
{
	char field[ID_SIZE]{};
	std::memcpy(field, c_str(), length_);
	return file.write(field, static_cast<int32_t>(ID_SIZE));
}

ret_t qarn_track_id::unserialize(qarn_file_interface &file)
{
	char bytes[ID_SIZE];
	if (ret_t ret = file.read(bytes, ID_SIZE))
		return ret;
	if (ret_t ret = check_text_field(bytes, ID_SIZE, "Track id", file))
		return ret;
	assign(bytes);
	return {};
}

std::ostream &operator<<(std::ostream &out, const qarn_track_id &id)
{
	return out << id.c_str();
}

void to_json(nlohmann::json &out, const qarn_track_id &id)
{
	out = nlohmann::json{{"track_id", id.c_str()}};
}

} // namespace qarn
