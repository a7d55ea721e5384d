#include "qarn/webserver_handlers/handlers_remote.h"

#include "qarn/cmd.h"

namespace qarn {

void register_remote_commands(qarn_cmd_interface &cmds, const remote_lists &lists)
{
	std::weak_ptr<remote_channel_list> channels = lists.remote_channels;
	std::weak_ptr<remote_collection_store> collections = lists.remote_collections;
	const auto list_command = [&cmds, channels](const char *name, ret_t (remote_channel_list::*fn)()) {
		cmds.register_command(qarn_cmd_def{name,
						   [channels, fn](qarn_cmd_args, qarn_cmd_done done) {
							   const auto list = channels.lock();
							   done(list ? ((*list).*fn)() : QARN_RET(FAIL_UNAVAILABLE, ""));
						   },
						   CMD_ON_APP_THREAD,
						   {}});
	};
	list_command("fetch_remote_channel_list", &remote_channel_list::fetch_remote_channel_list);
	list_command("preload_remote_channel_list", &remote_channel_list::preload_remote_channel_list);
	const qarn_cmd_arg args[] = {{CMD_ARG_STRING, "id"}, {CMD_ARG_BOOL, "immediate"}};
	cmds.register_command(
		"queue_remote_collection",
		[collections](qarn_cmd_args a, qarn_cmd_done done) {
			std::string id;
			bool immediate = false;
			if (ret_t r = cmd_get_arg(a, 0, "id", id); r) {
				done(r);
				return;
			}
			if (ret_t r = cmd_get_arg(a, 1, "immediate", immediate); r) {
				done(r);
				return;
			}
			const auto store = collections.lock();
			done(store ? store->queue_remote_collection(id, immediate) : QARN_RET(FAIL_UNAVAILABLE, ""));
		},
		CMD_ON_APP_THREAD, args, 2);
}

} // namespace qarn
