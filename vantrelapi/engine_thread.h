#pragma once

// The engine thread: builds the player from the host's record, starts it,
// then runs as its application thread until it quits.
// Threads: the body runs on its own thread only; it owns the application.

#include "vantrelapi/host_config.h"
#include "vantrelapi/vantrel_context.h"

namespace qarn {

class qarn_config;

void run_engine_thread(vantrel *context, host_config config);

// The record's values as configuration values at the Argument level, in the
// order and under the conditions of the record's table version.
void write_host_config(qarn_config &config, const host_config &host);

} // namespace qarn
