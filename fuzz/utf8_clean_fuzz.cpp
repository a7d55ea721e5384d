// Texts from the back end before they go into the session file: cleaning
// gives valid UTF-8 of the same length, changes nothing valid and is done
// after one pass.

#include "fuzz/fuzz_target.h"
#include "proto-util/utf8_clean.h"

FUZZ_TARGET(utf8_clean)
{
	std::string text(data);
	const bool valid = qarn::utf8_is_valid(text);
	qarn::utf8_clean(text);
	FUZZ_CHECK(text.size() == data.size());
	FUZZ_CHECK(qarn::utf8_is_valid(text));
	FUZZ_CHECK(!valid || text == data);
	std::string again = text;
	qarn::utf8_clean(again);
	FUZZ_CHECK(again == text);
}
