#pragma once

// The commands through which the push channel and the local web interface
// change the configuration while the player runs: "webserver",
// "set_runtime", "clear_runtime", "log_on", "log_off" and "set_log".

namespace qarn {

class qarn_cmd_interface;
class qarn_config;

// The commands keep a reference to config, which must outlive them.
void register_config_commands(qarn_config &config, qarn_cmd_interface &cmds);

} // namespace qarn
