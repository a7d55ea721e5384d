// Handlers: each installs one kind of image of a package onto its storage.
#pragma once

#include "header.h"

#include <map>
#include <memory>
#include <string>

namespace vorn {

struct BaseUpdater;

class Handler {
public:
	virtual ~Handler() = default;
	// Whether the handler may run while the client simulates.
	virtual bool CanSimulate() const = 0;
	// True when the image is installed.
	virtual bool Update(const Image &image, const BaseUpdater &updater) const = 0;
};

using handler_table = std::map<std::string, std::shared_ptr<const Handler>>;

// The handler tables of the updaters: the user and rescue systems of the
// default product line, and of the melvok line.
handler_table user_handlers();
handler_table rescue_handlers();
handler_table melvok_user_handlers();
handler_table melvok_rescue_handlers();

} // namespace vorn
