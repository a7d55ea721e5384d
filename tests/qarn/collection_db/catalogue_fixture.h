#pragma once

// The catalogue fetches against the catalogue API of the loopback back end
// over TLS with the test CA, storing into a track database over real files,
// with a sound zone in Sweden.

#include "qarn/track_db/track_db_interface.h"
#include "tests/qarn/fake_soundzone.h"
#include "tests/qarn/graphql/graphql_server_fixture.h"
#include "tests/qarn/track_db/files_track_db.h"

#include <functional>
#include <string>
#include <vector>

namespace qarn::test {

inline ret_t make_catalogue_track_db(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<files_track_db>();
	return {};
}
inline const qarn_module_descriptor catalogue_track_db_descriptor{"track_db", MODULE_TRACK_DB,
								   make_catalogue_track_db};

class catalogue_fixture : public graphql_server_test {
protected:
	void add_modules(qarn_module_table &table) override
	{
		qarn_register(table, fake_soundzone_descriptor);
		qarn_register(table, catalogue_track_db_descriptor);
	}

	void SetUp() override
	{
		graphql_server_test::SetUp();
		if (HasFatalFailure())
			return;
		db = app->find<files_track_db>();
		zone = app->find<fake_soundzone>();
		zone->iso_country = "SE";
		app->get_config().set_string(config_level::ARGUMENT, cache.path().string(), "diskcache_dir", nullptr);
	}

	// Starts work under a fresh root and runs the loop until the root has
	// completed; its result.
	ret_t run_root(const std::function<ret_t(qarn_promise *)> &start)
	{
		bool done = false;
		ret_t result;
		auto *root = new qarn_root_promise(
			[&](qarn_root_promise *, const ret_t &r) {
				done = true;
				result = r;
			},
			QARN_FFL);
		root->resolve(start(root));
		run_until([&] { return done; });
		EXPECT_TRUE(done);
		return result;
	}

	qarn_track *record(const std::string &id)
	{
		qarn_track *out = nullptr;
		return db->get(qarn_track_id(id), &out) ? nullptr : out;
	}

	qarn_track_full full_of(const std::string &id)
	{
		qarn_track_full full;
		qarn_track *entry = record(id);
		EXPECT_NE(entry, nullptr) << id;
		if (entry != nullptr) {
			EXPECT_FALSE(db->load_track_full(entry, full)) << id;
		}
		return full;
	}

	// Ids "<prefix>0" .. "<prefix>n-1".
	static std::vector<std::string> numbered(const std::string &prefix, int n)
	{
		std::vector<std::string> ids;
		for (int i = 0; i < n; ++i)
			ids.push_back(prefix + std::to_string(i));
		return ids;
	}

	// The operations the server saw, as (operation, after) pairs.
	std::vector<std::pair<std::string, std::string>> operations() const
	{
		std::vector<std::pair<std::string, std::string>> out;
		for (const nlohmann::json &r : seen()) {
			const nlohmann::json &vars = r["variables"];
			out.emplace_back(r["operationName"].get<std::string>(),
					 vars.is_object() && vars.contains("after") ? vars["after"].get<std::string>()
										    : std::string());
		}
		return out;
	}

	scratch_dir cache;
	files_track_db *db = nullptr;
	fake_soundzone *zone = nullptr;
};

} // namespace qarn::test
