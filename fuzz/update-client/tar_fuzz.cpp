// Package archives as they stream from the update server: each entry the
// reader reports starts after the whole of the previous entry's data, so no
// entry can hide inside another, and reading stops with a result.

#include "fuzz/fuzz_target.h"
#include "tar_reader.h"

#include <cstring>

namespace fuzz_tar {

class memory_source final : public vorn::byte_source {
public:
	explicit memory_source(std::string_view data) : data_(data) {}

	ptrdiff_t read(char *buffer, size_t size) override
	{
		const size_t n = std::min(size, data_.size() - offset_);
		std::memcpy(buffer, data_.data() + offset_, n);
		offset_ += n;
		return static_cast<ptrdiff_t>(n);
	}

	size_t offset() const { return offset_; }

private:
	std::string_view data_;
	size_t offset_ = 0;
};

} // namespace fuzz_tar

FUZZ_TARGET(tar)
{
	fuzz_tar::memory_source source(data);
	vorn::tar_reader reader(source);
	vorn::tar_entry entry;
	uint64_t data_start = 0; // where the current entry's data begins
	int64_t data_size = -1;  // -1 before the first entry
	for (int entries = 0; entries < 1000; ++entries) {
		const vorn::tar_reader::status status = reader.next(entry);
		if (status != vorn::tar_reader::status::entry)
			break;
		FUZZ_CHECK(entry.size >= 0);
		if (data_size >= 0)
			FUZZ_CHECK(source.offset() >= data_start + static_cast<uint64_t>(data_size) + 512);
		data_start = source.offset();
		data_size = entry.size;
		// Every second entry is read, the others (the first among them) are
		// skipped by next().
		if (entries % 2 == 1) {
			char buffer[4096];
			ptrdiff_t n = 0;
			while ((n = reader.read(buffer, sizeof(buffer))) > 0)
				FUZZ_CHECK(static_cast<size_t>(n) <= sizeof(buffer));
		}
	}
}
