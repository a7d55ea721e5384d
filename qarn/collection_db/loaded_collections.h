#pragma once

// The registry's collections whose track lists are in memory, by id: an
// event that names a track goes to these alone, not to every collection of
// the zone. Each collection keeps its own entry as its list comes and goes.
// Application loop only; not thread-safe.

#include <string>
#include <unordered_set>
#include <vector>

namespace qarn {

class loaded_collections {
public:
	void set(const std::string &id, bool loaded)
	{
		if (loaded)
			ids_.insert(id);
		else
			ids_.erase(id);
	}
	void clear() { ids_.clear(); }
	// A copy: a handler may load or unload while the caller walks it.
	std::vector<std::string> ids() const { return {ids_.begin(), ids_.end()}; }
	size_t size() const noexcept { return ids_.size(); }

private:
	std::unordered_set<std::string> ids_;
};

} // namespace qarn
