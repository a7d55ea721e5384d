#include "util/file.h"

#include "util/panic.h"

namespace qarn {

const char *get_file_mode_string(qarn_file_mode mode)
{
	switch (mode) {
	case qarn_file_mode::READ:
		return "rb";
	case qarn_file_mode::WRITE:
		return "wb";
	case qarn_file_mode::WRITE_PLUS:
		return "wb+";
	case qarn_file_mode::READ_PLUS:
		return "rb+";
	case qarn_file_mode::APPEND:
		return "ab";
	case qarn_file_mode::NONE:
		break;
	}
	qarn_panic(QARN_FFL, "Invalid file mode");
}

} // namespace qarn
