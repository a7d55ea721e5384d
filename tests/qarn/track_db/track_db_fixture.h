/*
 * Test support for the track database files: each test gets its own scratch directory and opens
 * file objects on it as often as it needs, which is how a restart is simulated. The raw byte
 * helpers save and put back file contents between opens. The entry helpers write and check a title
 * derived from the id, so a record can be verified without keeping a copy.
 */
#pragma once

// The track database files on a scratch directory, with the hooks counted.

#include "qarn/track_db/track_db_files.h"
#include "tests/support/socket_peers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace qarn::test {

inline std::string file_bytes(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void put_file(const std::string &path, const std::string &bytes)
{
	// The temporary stream closes at the end of the statement, so the bytes are in the file before
	// the caller reopens it.
	std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct hook_counts {
	int checks = 0;
	int wipes = 0;
	int cleared_stores = 0;
	bool writable = true;
};

class track_db_dir {
public:
	track_db_dir() : paths(track_db_paths::in_directory(dir.path().string())) {}

	std::unique_ptr<qarn_track_db_files> make_files()
	{
		// The hooks capture this, so the returned object must not outlive the fixture.
		track_db_files_hooks hooks{
			[this] { ++counts.checks; },
			[this] { ++counts.wipes; },
			[this](bool writable, const std::string &) { counts.writable = writable; },
			[this] { ++counts.cleared_stores; },
		};
		return std::make_unique<qarn_track_db_files>(paths, std::move(hooks));
	}

	// Declared before paths, whose initializer reads it.
	scratch_dir dir;
	track_db_paths paths;
	hook_counts counts;
};

// Adds an entry with a full record titled after the id.
inline void add_track(qarn_track_db_files &files, const std::string &id)
{
	qarn_track entry;
	entry.id = qarn_track_id(id);
	entry.duration_ms = 1000;
	files.entries().push_back(entry);
	files.set_ram_dirty();
	qarn_track_full full;
	std::strcpy(full.title, ("title of " + id).c_str());
	// Points at the stored entry, not the local one, so it must follow the push_back.
	full.index_record = &files.entries().back();
	ASSERT_FALSE(files.add(full));
}

inline qarn_track *find_entry(qarn_track_db_files &files, const std::string &id)
{
	for (qarn_track &t : files.entries())
		if (t.id == qarn_track_id(id))
			return &t;
	return nullptr;
}

// The full record of the entry loads and carries its title.
inline void expect_loadable(qarn_track_db_files &files, const std::string &id)
{
	qarn_track *entry = find_entry(files, id);
	ASSERT_NE(entry, nullptr) << id;
	qarn_track_full full;
	ASSERT_FALSE(files.load_track_full(entry, full)) << id;
	EXPECT_STREQ(full.title, ("title of " + id).c_str());
}

} // namespace qarn::test
