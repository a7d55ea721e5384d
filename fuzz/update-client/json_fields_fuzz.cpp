// JSON read into records the way the client reads its configuration, the
// package header and the server's replies. A second reader written from the
// rules alone (names match whatever their letter case, null and unknown
// members are skipped, a member of the wrong type refuses the whole object)
// must agree with the real one on every input.

#include "fuzz/fuzz_target.h"
#include "json_fields.h"

#include <strings.h>

namespace fuzz_json_fields {

using vorn::json;

enum class kind { text, int32, boolean, list, record, records };

struct rule {
	const char *name;
	kind type;
};

// The nested record: one field of each plain kind.
constexpr rule inner_rules[] = {
	{"Name", kind::text}, {"Count", kind::int32}, {"On", kind::boolean}, {"Tags", kind::list}};
constexpr rule outer_rules[] = {{"Name", kind::text},	   {"Count", kind::int32},  {"On", kind::boolean},
				{"Tags", kind::list},	   {"Inner", kind::record}, {"Items", kind::records}};

bool fits(const json &value, kind type);

bool record_fits(const json &value, std::span<const rule> rules)
{
	if (value.is_null())
		return true;
	if (!value.is_object())
		return false;
	for (const auto &[key, member] : value.items()) {
		if (member.is_null())
			continue;
		for (const rule &r : rules)
			if (key.size() == std::strlen(r.name) && strcasecmp(key.c_str(), r.name) == 0 &&
			    !fits(member, r.type))
				return false;
	}
	return true;
}

bool fits(const json &value, kind type)
{
	switch (type) {
	case kind::text:
		return value.is_string();
	case kind::int32:
		if (value.is_number_unsigned())
			return value.get<uint64_t>() <= INT32_MAX;
		return value.is_number_integer() && value.get<int64_t>() >= INT32_MIN &&
		       value.get<int64_t>() <= INT32_MAX;
	case kind::boolean:
		return value.is_boolean();
	case kind::list:
		if (!value.is_array())
			return false;
		for (const json &item : value)
			if (!item.is_null() && !item.is_string())
				return false;
		return true;
	case kind::record:
		return record_fits(value, inner_rules);
	case kind::records:
		if (!value.is_array())
			return false;
		for (const json &item : value)
			if (!record_fits(item, inner_rules))
				return false;
		return true;
	}
	return false;
}

struct inner {
	std::string name;
	int32_t count = 0;
	bool on = false;
	std::vector<std::string> tags;
};

bool read_inner(const json &value, inner &out, std::string &error)
{
	const vorn::json_field fields[] = {
		{"Name", &out.name}, {"Count", &out.count}, {"On", &out.on}, {"Tags", &out.tags}};
	return vorn::json_read_object(value, fields, error);
}

} // namespace fuzz_json_fields

FUZZ_TARGET(json_fields)
{
	using namespace fuzz_json_fields;
	json value;
	std::string error;
	if (!vorn::json_parse(data, value, error))
		return;
	// nlohmann's reader stops at a NUL: a text holding one is refused whole.
	FUZZ_CHECK(data.find('\0') == std::string_view::npos);
	inner top, nested;
	std::vector<inner> items;
	const vorn::json_field fields[] = {
		{"Name", &top.name},
		{"Count", &top.count},
		{"On", &top.on},
		{"Tags", &top.tags},
		{"Inner", [&nested](const json &member, std::string &why) { return read_inner(member, nested, why); }},
		{"Items",
		 [&items](const json &member, std::string &why) {
			 if (!member.is_array()) {
				 why = "not a list";
				 return false;
			 }
			 for (const json &item : member) {
				 inner one;
				 if (!read_inner(item, one, why))
					 return false;
				 items.push_back(std::move(one));
			 }
			 return true;
		 }},
	};
	const bool read = vorn::json_read_object(value, fields, error);
	FUZZ_CHECK(read == record_fits(value, outer_rules));
	FUZZ_CHECK(read || !error.empty());
}
