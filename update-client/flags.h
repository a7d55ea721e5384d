// Command-line flags: one or two dashes, a value after "=" or as the next
// argument, a boolean alone or as name=true/false.
#pragma once

#include <string>
#include <vector>

namespace vorn {

class flag_set {
public:
	enum class outcome { ok, help, error };

	explicit flag_set(std::string program) : program_(std::move(program)) {}

	// The value the target holds when added is the default shown in the usage.
	void add_string(std::string name, std::string *target, std::string help);
	void add_bool(std::string name, bool *target, std::string help);

	// Parses the arguments after the program name, up to the first one that
	// is not a flag. On help or error the reason and the usage text have been
	// written to standard error.
	outcome parse(const std::vector<std::string> &args);

	std::string usage() const;

private:
	struct flag {
		std::string name;
		std::string help;
		std::string *text = nullptr;
		bool *boolean = nullptr;
		std::string default_text;
		bool default_boolean = false;
	};

	outcome fail(const std::string &message) const;
	flag *find(const std::string &name);

	std::string program_;
	std::vector<flag> flags_;
};

} // namespace vorn
