// The suite drains thousands of reports over TLS. With every log tag on, as
// a test process starts, the TLS engine would format each record's debug
// text and dump, only for them to be dropped: most of the suite's time. The
// box's built-in filter leaves them off as well. The engine reads the filter
// once, at the process's first TLS context, so this runs before any test.

#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"

#include <gtest/gtest.h>

namespace qarn {
namespace {

class tls_debug_off final : public testing::Environment {
public:
	void SetUp() override
	{
		for (const log_severity severity : {log_severity::INFO, log_severity::DEBUG})
			global_log_state.enabled_tags[static_cast<size_t>(severity)].fetch_and(~LOG_SSL);
	}
};

[[maybe_unused]] testing::Environment *const tls_debug_off_environment =
	testing::AddGlobalTestEnvironment(new tls_debug_off);

} // namespace
} // namespace qarn
