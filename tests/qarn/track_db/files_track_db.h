#pragma once

// The in-memory track database's answers over the real files on a scratch
// directory: the least a module does (find by id, change flags, count), for
// tests of the units the module drives that must survive a restart.

#include "tests/qarn/track_db/memory_track_db.h"
#include "tests/qarn/track_db/track_db_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qarn::test {

class files_track_db final : public memory_track_db {
public:
	files_track_db() { reopen(); }

	// Writes the index back and opens both files again, as a restart does.
	void reopen()
	{
		if (files) {
			ASSERT_FALSE(files->writeback_index());
			ASSERT_FALSE(files->shutdown());
		}
		files = dir.make_files();
		ASSERT_FALSE(files->open());
	}

	// A stored track with a full record and the entity tag.
	void add(const std::string &id, const std::string &etag, uint64_t flags = track_flag::OFFLINE)
	{
		add_track(*files, id);
		qarn_track *entry = find_entry(*files, id);
		ASSERT_NE(entry, nullptr);
		entry->etag = etag;
		entry->flags |= flags | track_flag::DIRTY;
	}

	uint64_t flags_of(const std::string &id)
	{
		qarn_track *entry = find_entry(*files, id);
		EXPECT_NE(entry, nullptr) << id;
		return entry != nullptr ? entry->flags : 0;
	}

	ret_t get(const qarn_track_id &id, qarn_track **out) override
	{
		*out = find_entry(*files, std::string(id.view()));
		if (*out == nullptr)
			return QARN_RET(FAIL_NOT_FOUND, "Track uri '%s' was not found in track_db index", id.c_str());
		return {};
	}
	ret_t change_flags(const qarn_track_id &id, uint64_t set, uint64_t clear, qarn_ffl) override
	{
		qarn_track *entry = nullptr;
		if (ret_t r = get(id, &entry))
			return r;
		entry->flags = ((entry->flags | set) & ~clear) | track_flag::DIRTY;
		files->set_ram_dirty();
		return {};
	}
	ret_t load_track_full(qarn_track *track, qarn_track_full &out) override
	{
		return files->load_track_full(track, out);
	}
	bool is_read_only() override { return read_only || files->is_read_only(); }
	int32_t get_track_count() override { return count_override >= 0 ? count_override : files->db_size(); }
	qarn_track *get_track_by_index(int32_t index) override
	{
		if (index < 0 || index >= files->db_size())
			return nullptr;
		return &files->entries()[static_cast<size_t>(index)];
	}

	// What the catalogue fetches store through, as the module does it.
	ret_t get_or_add(const qarn_track_id &id, qarn_track **out) override
	{
		ret_t ret = get(id, out);
		if (!ret || ret->get_code() != FAIL_NOT_FOUND)
			return ret;
		files->entries().emplace_back();
		files->entries().back().id = id;
		files->set_ram_dirty();
		*out = &files->entries().back();
		return {};
	}
	ret_t save_track_full(qarn_track_full &full) override
	{
		++full_writes;
		return files->save_track_full(full);
	}
	void sort_index() override { files->sort_index(); }
	ret_t mark_synced(const qarn_track_id &id, time_point_ns time) override
	{
		qarn_track *entry = nullptr;
		if (ret_t r = get(id, &entry))
			return r;
		entry->mark_synced(time);
		entry->flags |= track_flag::DIRTY;
		files->set_ram_dirty();
		return {};
	}

	track_db_dir dir;
	std::unique_ptr<qarn_track_db_files> files;
	int32_t full_writes = 0;
	// A size told without storing that many tracks; -1 tells the real one.
	int32_t count_override = -1;
};

} // namespace qarn::test
