/*
 * Fills an album-image entry and moves it to and from a file as url buffer, width and height; both
 * directions must keep that order.
 */
#include "qarn/track/image.h"

#include <cstring>

namespace qarn {

image::image(std::string_view address, uint16_t w, uint16_t h) noexcept : width(w), height(h)
{
	// Strictly less, so the zeroed buffer keeps a terminator, which get_url needs: 511 bytes fit,
	// 512 do not.
	if (address.size() < URL_SIZE)
		std::memcpy(url, address.data(), address.size());
}

ret_t image::serialize(qarn_file_interface &file) const
{
	if (ret_t r = file.write(url, URL_SIZE))
		return r;
	if (ret_t r = file.write(&width, sizeof width))
		return r;
	return file.write(&height, sizeof height);
}

ret_t image::unserialize(qarn_file_interface &file)
{
	if (ret_t r = file.read(url, URL_SIZE))
		return r;
	// Through locals: a short read must not leave half a number behind.
	uint16_t value = 0;
	if (ret_t r = file.read(&value, sizeof value))
		return r;
	width = value;
	if (ret_t r = file.read(&value, sizeof value))
		return r;
	height = value;
	return {};
}

} // namespace qarn
