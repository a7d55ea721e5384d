// Unpacking tar archives into a directory.
#pragma once

#include "byte_source.h"

#include <string>

namespace vorn {

// Unpacks the stream with the program's own reader, entry by entry as it
// arrives: regular files and directories only. Names that hold "..", that
// are absolute, or that lead through a symbolic link are refused.
bool extractTarStream(const std::string &directory, byte_source &stream);

// Unpacks an archive file with the program's own reader, decompressed as its
// name says. Used for packages whose signature is not yet checked.
bool extractArchiveFile(const std::string &directory, const std::string &archive);

// Unpacks an archive file with the system's tar program, symbolic links
// included as archived. Only for archives whose digest the signed header
// vouches for: image and install-script archives.
bool extractTarFile(const std::string &directory, const std::string &archive);

} // namespace vorn
