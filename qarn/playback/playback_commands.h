#pragma once

namespace qarn {

class qarn_cmd_interface;
class qarn_playback;

// The playback module's commands. The test and fault commands are never
// offered to the push channel, and the test stall is bounded.
void register_playback_commands(qarn_cmd_interface &cmds, qarn_playback &playback);

} // namespace qarn
