// A streaming reader of tar archives (ustar, PAX and GNU forms, long names
// included): one header at a time, the data of an entry read in pieces, the
// stream never rewound.
#pragma once

#include "byte_source.h"

#include <cstdint>
#include <string>

namespace vorn {

struct tar_entry {
	std::string name;
	std::string link_name;
	char type = 0;
	uint32_t mode = 0;
	int64_t size = 0; // bytes of data that read() gives
};

class tar_reader {
public:
	enum class status { entry, end, failed };

	explicit tar_reader(byte_source &source) : source_(source) {}

	// The next entry; whatever is left of the previous one is skipped.
	status next(tar_entry &entry);

	// Data of the current entry: the count, 0 at its end, -1 on failure.
	ptrdiff_t read(char *buffer, size_t size);

	const std::string &error() const { return error_; }

private:
	struct overrides {
		std::string name;
		std::string link_name;
		int64_t size = -1;
	};

	enum class block_status { full, end, failed };

	block_status read_block(char *block);
	bool read_exact(char *buffer, size_t size);
	bool skip(int64_t size);
	bool finish_entry();
	bool read_special(int64_t size, std::string &content);
	bool parse_pax(const std::string &records, overrides &next);
	bool skip_sparse_extensions(const char *header);
	status fail(std::string why);

	byte_source &source_;
	std::string error_;
	int64_t remaining_ = 0; // data left of the current entry
	int64_t padding_ = 0;   // padding after it
};

} // namespace vorn
