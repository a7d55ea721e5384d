// Installing a validated package onto the device's storage.
#pragma once

#include "config.h"
#include "handlers.h"
#include "header.h"

#include <string>

namespace vorn {

// What every updater holds: the device to write, the unpacked package and
// the handlers by target.
struct BaseUpdater {
	std::string sdCard;
	std::string workDir;
	handler_table handlers;

	// Runs the install scripts and hands each image to its handler: 0 or 21.
	int Run(const Header &header) const;
};

class Updater {
public:
	virtual ~Updater() = default;
	virtual int Init(const Config &config) = 0;
	virtual int Release() = 0;
	virtual int Run(const Header &header) = 0;
};

// Picks the updater for the product line and mode and installs the package:
// 0, or exit code 16, 17, 19 or 21.
int updateSystem(const Config &config, const Header &header);

} // namespace vorn
