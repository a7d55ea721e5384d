#pragma once

// A small collection for the scheduling tests: a list of track ids behind
// the interface the sources and the shuffle read.

#include "qarn/collection/schedulable_collection_interface.h"
#include "qarn/timeline/play_order.h"
#include "util/string.h"

#include <string>
#include <vector>

namespace qarn::test {

class fake_collection final : public qarn_schedulable_collection_interface {
public:
	explicit fake_collection(std::string id, std::vector<std::string> track_ids = {})
		: id_(std::move(id)), hash_(fnv1a_32_cstr(id_.c_str()))
	{
		for (const std::string &track : track_ids)
			entries.push_back({qarn_track_id(track), false});
	}

	const std::string &get_id() const override { return id_; }
	uint32_t get_id_hash() const override { return hash_; }
	std::string get_collection_type() const override { return type; }
	play_order_t get_play_order() const override { return order; }
	int32_t get_num_tracks() const override { return static_cast<int32_t>(entries.size()); }
	ret_t get_track_entry(int32_t index, const collection_entry **out) const override
	{
		if (index < 0 || index >= get_num_tracks())
			return QARN_RET(FAIL_BAD_INDEX, "bad index %d", index);
		*out = &entries[static_cast<size_t>(index)];
		return {};
	}
	bool is_ready() const override { return ready && !entries.empty(); }

	std::vector<collection_entry> entries;
	std::string type = "playlist";
	play_order_t order = play_order_t::shuffled;
	bool ready = true;

private:
	std::string id_;
	uint32_t hash_;
};

} // namespace qarn::test
