#pragma once

// The engine benchmarks' track: 180 s of a 300-3000 Hz sweep as Ogg Vorbis,
// made once per process by sox; empty when sox fails.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

inline const std::vector<uint8_t> &sweep_track_180s()
{
	static const std::vector<uint8_t> bytes = [] {
		const std::string path =
			(std::filesystem::temp_directory_path() / ("vantrel-bench-" + std::to_string(::getpid()) + ".ogg")).string();
		const std::string command = "sox -n -r 44100 -c 2 -b 16 " + path +
					    " synth 180 sine 300-3000 vol 0.5 2>/dev/null";
		std::vector<uint8_t> out;
		if (std::system(command.c_str()) == 0) {
			std::ifstream in(path, std::ios::binary);
			out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
		}
		std::filesystem::remove(path);
		return out;
	}();
	return bytes;
}
