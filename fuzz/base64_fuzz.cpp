// Base64 in both alphabets: any bytes encode and decode back, and any text
// decodes to bytes whose encoding decodes to them again.

#include "fuzz/fuzz_target.h"
#include "qarn/util/base64.h"

FUZZ_TARGET(base64)
{
	for (const int variant : {qarn::BASE64_STANDARD, qarn::BASE64_URL_SAFE}) {
		const std::string encoded = qarn::base64_encode(data, variant);
		FUZZ_CHECK(encoded.size() == (data.size() + 2) / 3 * 4);
		FUZZ_CHECK(qarn::base64_decode(encoded, variant) == data);

		const std::string decoded = qarn::base64_decode(data, variant);
		FUZZ_CHECK(decoded.size() <= data.size() * 3 / 4);
		FUZZ_CHECK(qarn::base64_decode(qarn::base64_encode(decoded, variant), variant) == decoded);
	}
}
