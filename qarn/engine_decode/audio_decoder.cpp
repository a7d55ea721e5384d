/*
 * Picks the decoder by content type alone, without looking at the stream, and leaves out untouched
 * when it fails.
 */
#include "qarn/engine_decode/audio_decoder.h"

#include "qarn/engine_decode/pcm_decoder.h"
#include "qarn/engine_decode/vorbis_decoder.h"

namespace qarn {

ret_t make_audio_decoder(content_type_t type, std::unique_ptr<audio_decoder> &out)
{
	switch (type) {
	case content_type_t::OGG_VORBIS:
		out = std::make_unique<vorbis_decoder>();
		return {};
	case content_type_t::PCM:
		out = std::make_unique<pcm_decoder>();
		return {};
	default:
		break;
	}
	// Asked only after the switch, so a type with a decoder above never gets here.
	if (is_blacklisted_content_type(type))
		return QARN_RET(T_FAIL_DECODER_BLACKLISTED, "Content type %s is never played",
				content_type_to_string(type));
	return QARN_RET(FAIL_UNSUPPORTED, "No decoder for content type %s", content_type_to_string(type));
}

} // namespace qarn
