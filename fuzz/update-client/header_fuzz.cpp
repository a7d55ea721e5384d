// Package headers, read before anything vouches for them: a header is
// either refused or of version "1".

#include "files.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/update-client/scratch_dir.h"
#include "header.h"

#include <sys/stat.h>

FUZZ_TARGET(header)
{
	const std::string &dir = fuzz_update_client::scratch_dir();
	std::string error;
	if (!vorn::write_file(dir + "/header", std::string(data), 0600, error))
		return;
	const std::optional<vorn::Header> header = vorn::headerParse(dir);
	if (header)
		FUZZ_CHECK(header->Version == "1");
}
