#include "qarn/track_db_module/track_id_index.h"

namespace qarn {

int32_t track_id_index::find(const std::vector<qarn_track> &entries, const qarn_track_id &id)
{
	if (stale_ || entries.data() != data_ || entries.size() < size_) {
		positions_.clear();
		size_ = 0;
		stale_ = false;
	}
	if (entries.size() > size_)
		add(entries, size_);
	data_ = entries.data();

	const auto found = positions_.find(id.get_hash());
	if (found == positions_.end() || found->second == AMBIGUOUS)
		return found == positions_.end() ? UNKNOWN : AMBIGUOUS;
	const auto position = static_cast<size_t>(found->second);
	if (position < entries.size() && entries[position].id == id)
		return found->second;
	// Another track stands there now.
	stale_ = true;
	return UNKNOWN;
}

void track_id_index::add(const std::vector<qarn_track> &entries, size_t from)
{
	positions_.reserve(entries.size());
	for (size_t i = from; i < entries.size(); ++i) {
		const auto [place, inserted] = positions_.try_emplace(entries[i].id.get_hash(), static_cast<int32_t>(i));
		if (!inserted)
			place->second = AMBIGUOUS;
	}
	size_ = entries.size();
}

} // namespace qarn
