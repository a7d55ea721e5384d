// Streams of length-delimited module-data records (the session file, the
// unscrobbled-entries files): the reader never reads past a record, a record
// it hands out survives being written and read again, and the stored values
// map onto the player's own by the module-data rules.

#include "fuzz/fuzz_target.h"
#include "proto-util/delimited.h"
#include "proto-util/module_data_values.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/track/content_provider.h"

#include <google/protobuf/util/message_differencer.h>

#include <sstream>

namespace fuzz_delimited {

void check_values(const qarn::module_data_entry &entry)
{
	qarn::rrule_data rule;
	if (!entry.data().UnpackTo(&rule))
		return;
	// The rules are a fixed point: what they read, written and read again,
	// gives the same values.
	const qarn::rrule_values read = qarn::rrule_from_data(rule);
	qarn::rrule_data written;
	qarn::rrule_to_data(read, written);
	FUZZ_CHECK(qarn::rrule_from_data(written) == read);
}

} // namespace fuzz_delimited

FUZZ_TARGET(delimited)
{
	std::istringstream in{std::string(data)};
	uint64_t consumed = 0;
	for (;;) {
		qarn::module_data_entry entry;
		const uint64_t before = consumed;
		const qarn::delimited_read_status status = qarn::read_delimited(entry, in, consumed);
		FUZZ_CHECK(consumed <= data.size());
		FUZZ_CHECK(consumed >= before);
		if (status == qarn::delimited_read_status::bad_record)
			continue;
		if (status != qarn::delimited_read_status::record)
			break;
		FUZZ_CHECK(consumed > before);

		std::ostringstream out;
		FUZZ_CHECK(!qarn::qarn_serialize_from(entry, out));
		std::istringstream back{out.str()};
		qarn::module_data_entry again;
		uint64_t again_consumed = 0;
		FUZZ_CHECK(qarn::read_delimited(again, back, again_consumed) == qarn::delimited_read_status::record);
		FUZZ_CHECK(again_consumed == out.str().size());
		FUZZ_CHECK(google::protobuf::util::MessageDifferencer::Equals(entry, again));
		fuzz_delimited::check_values(entry);
	}
	// Every stored provider number maps to a provider and back to itself,
	// or to none.
	for (const int stored : {static_cast<int>(data.size()), data.empty() ? 0 : static_cast<signed char>(data[0])}) {
		const qarn::ContentProviderId back =
			qarn::content_provider_to_data(qarn::content_provider_from_data(stored));
		FUZZ_CHECK(back == stored || back == qarn::ContentProviderId_NONE);
	}
}
