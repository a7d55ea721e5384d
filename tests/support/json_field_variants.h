#pragma once

// Variants of a peer's message for table tests of its readers: each field
// the reader takes given another type, null, numbers beyond int32, int64 and
// a double's range, negative, and left out, as the text the peer would send.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace qarn::test {

struct json_variant {
	// The field's pointer and what it was given, for the test's trace.
	std::string label;
	std::string text;
};

inline std::vector<json_variant> field_variants(const nlohmann::json &message, const std::vector<std::string> &pointers)
{
	// Raw texts: a number nlohmann cannot hold cannot be put in its value.
	static const std::vector<std::string> BAD = {
		R"("text")", R"({"o":1})", "[1]", "null", "true", "-1", "2147483648", "9223372036854775808",
		"-9223372036854775809", "1e308", "-1e308", "1e400", "1" + std::string(400, '0')};
	const std::string mark = "\"@bad-value@\"";
	std::vector<json_variant> out;
	for (const std::string &pointer : pointers) {
		const nlohmann::json::json_pointer at(pointer);
		for (const std::string &bad : BAD) {
			nlohmann::json changed = message;
			changed[at] = "@bad-value@";
			std::string text = changed.dump();
			text.replace(text.find(mark), mark.size(), bad);
			out.push_back({pointer + " = " + bad.substr(0, 24), std::move(text)});
		}
		nlohmann::json without = message;
		nlohmann::json &parent = without[at.parent_pointer()];
		if (parent.is_array())
			parent.erase(std::stoul(at.back()));
		else
			parent.erase(at.back());
		out.push_back({pointer + " absent", without.dump()});
	}
	return out;
}

} // namespace qarn::test
