#include "qarn/track/track_id.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <ostream>

namespace qarn {

qarn_track_id::qarn_track_id(std::string_view text)
{
	assign(text);
}

qarn_track_id::qarn_track_id(const char *text)
{
	assign(text != nullptr ? std::string_view(text) : std::string_view());
}

void qarn_track_id::assign(std::string_view text)
{
	qarn_cpy_real(id, text, ID_SIZE, QARN_FFL);
	hash = fnv1a_32_cstr(id);
}

bool operator<(const qarn_track_id &a, const qarn_track_id &b) noexcept
{
	return std::strcmp(a.id, b.id) < 0;
}

ret_t qarn_track_id::serialize(qarn_file_interface &file) const
{
	return file.write(id, ID_SIZE);
}

ret_t qarn_track_id::unserialize(qarn_file_interface &file)
{
	char bytes[ID_SIZE];
	if (ret_t ret = file.read(bytes, ID_SIZE))
		return ret;
	if (ret_t ret = check_text_field(bytes, ID_SIZE, "Track id", file))
		return ret;
	std::memcpy(id, bytes, ID_SIZE);
	hash = fnv1a_32_cstr(id);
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
