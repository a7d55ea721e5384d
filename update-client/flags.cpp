#include "flags.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace vorn {
namespace {

bool parse_boolean(const std::string &text, bool &value)
{
	constexpr std::string_view yes[] = {"1", "t", "T", "true", "TRUE", "True"};
	constexpr std::string_view no[] = {"0", "f", "F", "false", "FALSE", "False"};
	if (std::find(std::begin(yes), std::end(yes), text) != std::end(yes)) {
		value = true;
		return true;
	}
	if (std::find(std::begin(no), std::end(no), text) != std::end(no)) {
		value = false;
		return true;
	}
	return false;
}

} // namespace

void flag_set::add_string(std::string name, std::string *target, std::string help)
{
	flags_.push_back({std::move(name), std::move(help), target, nullptr, *target, false});
}

void flag_set::add_bool(std::string name, bool *target, std::string help)
{
	flags_.push_back({std::move(name), std::move(help), nullptr, target, {}, *target});
}

flag_set::flag *flag_set::find(const std::string &name)
{
	auto it = std::find_if(flags_.begin(), flags_.end(), [&](const flag &f) { return f.name == name; });
	return it == flags_.end() ? nullptr : &*it;
}

flag_set::outcome flag_set::fail(const std::string &message) const
{
	fprintf(stderr, "%s\n%s", message.c_str(), usage().c_str());
	return outcome::error;
}

flag_set::outcome flag_set::parse(const std::vector<std::string> &args)
{
	for (size_t i = 0; i < args.size(); ++i) {
		const std::string &arg = args[i];
		if (arg.size() < 2 || arg[0] != '-')
			return outcome::ok;
		size_t dashes = 1;
		if (arg[1] == '-') {
			if (arg.size() == 2)
				return outcome::ok; // "--" ends the flags
			dashes = 2;
		}
		std::string name = arg.substr(dashes);
		if (name.empty() || name[0] == '-' || name[0] == '=')
			return fail("bad flag syntax: " + arg);

		std::string value;
		const size_t equals = name.find('=');
		const bool has_value = equals != std::string::npos;
		if (has_value) {
			value = name.substr(equals + 1);
			name.resize(equals);
		}

		flag *f = find(name);
		if (f == nullptr) {
			if (name == "h" || name == "help") {
				fprintf(stderr, "%s", usage().c_str());
				return outcome::help;
			}
			return fail("flag provided but not defined: -" + name);
		}

		if (f->boolean != nullptr) {
			bool b = true;
			if (has_value && !parse_boolean(value, b))
				return fail("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
			*f->boolean = b;
			continue;
		}

		if (!has_value) {
			if (i + 1 >= args.size())
				return fail("flag needs an argument: -" + name);
			value = args[++i];
		}
		*f->text = value;
	}
	return outcome::ok;
}

std::string flag_set::usage() const
{
	std::vector<const flag *> sorted;
	for (const flag &f : flags_)
		sorted.push_back(&f);
	std::sort(sorted.begin(), sorted.end(), [](const flag *a, const flag *b) { return a->name < b->name; });

	std::string text = "Usage of " + program_ + ":\n";
	for (const flag *f : sorted) {
		std::string line = "  -" + f->name;
		if (f->text != nullptr)
			line += " string";
		// One-letter booleans keep their help on the same line.
		line += line.size() <= 4 ? "\t" : "\n    \t";
		line += f->help;
		if (f->text != nullptr && !f->default_text.empty())
			line += " (default \"" + f->default_text + "\")";
		if (f->boolean != nullptr && f->default_boolean)
			line += " (default true)";
		text += line + "\n";
	}
	return text;
}

} // namespace vorn
