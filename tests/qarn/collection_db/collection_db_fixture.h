#pragma once

// The collection fixture's application with the collection registry
// itself among its modules.

#include "qarn/collection_db/collection_db.h"
#include "tests/qarn/collection_db/collection_fixture.h"

namespace qarn::test {

class collection_db_fixture : public collection_fixture {
protected:
	qarn_module_table module_table() override
	{
		qarn_module_table table = collection_fixture::module_table();
		qarn_register(table, collection_db_module_descriptor);
		return table;
	}
	void prepare(qarn_application &a) override
	{
		collection_fixture::prepare(a);
		db = a.find<qarn_collection_db>();
	}

	qarn_collection_db *db = nullptr;
};

} // namespace qarn::test
