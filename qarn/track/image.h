#pragma once

#include "qarn/track/serializable.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qarn {

// One album-image entry of a full track record: where the cover lies and
// its size in pixels. Its byte form is the whole url buffer, then width and
// height, 516 bytes without header.
class image final : public qarn_serializable {
public:
	static constexpr size_t URL_SIZE = 512;
	static constexpr int32_t SERIALIZED_SIZE = URL_SIZE + 4;

	image() = default;
	// An address of URL_SIZE bytes or more leaves the url empty.
	image(std::string_view address, uint16_t w, uint16_t h) noexcept;

	std::string_view get_url() const noexcept { return url; }

	// Neither checks the content; each stops at the first failing piece.
	ret_t serialize(qarn_file_interface &file) const override;
	ret_t unserialize(qarn_file_interface &file) override;

	friend bool operator==(const image &a, const image &b) noexcept
	{
		return a.get_url() == b.get_url() && a.width == b.width && a.height == b.height;
	}

	char url[URL_SIZE]{};
	uint16_t width = 0;
	uint16_t height = 0;
};

} // namespace qarn
