#include "command.h"

#include "fixed.h"
#include "log.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace vorn {
namespace {

// A program that prints more than this keeps running, but the rest of its
// output is dropped.
constexpr size_t max_output = 4 * 1024 * 1024;

using clock_type = std::chrono::steady_clock;

struct pipe_pair {
	int read_end = -1;
	int write_end = -1;

	bool open()
	{
		int fds[2];
		if (pipe2(fds, O_CLOEXEC) != 0)
			return false;
		read_end = fds[0];
		write_end = fds[1];
		return true;
	}

	void close_read()
	{
		if (read_end >= 0)
			close(read_end);
		read_end = -1;
	}

	void close_write()
	{
		if (write_end >= 0)
			close(write_end);
		write_end = -1;
	}

	~pipe_pair()
	{
		close_read();
		close_write();
	}
};

// Starts the program in a process group of its own; returns its pid, or -1
// with errno set.
pid_t start(const std::string &program, const std::vector<std::string> &args, const std::string &extra_env,
	    pipe_pair &in, pipe_pair &out, pipe_pair &err, bool has_input)
{
	std::vector<char *> argv;
	argv.push_back(const_cast<char *>(program.c_str()));
	for (const std::string &arg : args)
		argv.push_back(const_cast<char *>(arg.c_str()));
	argv.push_back(nullptr);

	std::vector<char *> envp;
	for (char **e = environ; *e != nullptr; ++e)
		envp.push_back(*e);
	if (!extra_env.empty())
		envp.push_back(const_cast<char *>(extra_env.c_str()));
	envp.push_back(nullptr);

	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	if (has_input)
		posix_spawn_file_actions_adddup2(&actions, in.read_end, STDIN_FILENO);
	else
		posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_adddup2(&actions, out.write_end, STDOUT_FILENO);
	posix_spawn_file_actions_adddup2(&actions, err.write_end, STDERR_FILENO);

	posix_spawnattr_t attributes;
	posix_spawnattr_init(&attributes);
	sigset_t no_signals, all_signals;
	sigemptyset(&no_signals);
	sigfillset(&all_signals);
	posix_spawnattr_setsigmask(&attributes, &no_signals);
	posix_spawnattr_setsigdefault(&attributes, &all_signals);
	posix_spawnattr_setpgroup(&attributes, 0);
	posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

	pid_t pid = -1;
	const int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
	posix_spawn_file_actions_destroy(&actions);
	posix_spawnattr_destroy(&attributes);
	if (rc != 0) {
		errno = rc;
		return -1;
	}
	return pid;
}

void append_capped(std::string &to, const char *data, size_t size)
{
	if (to.size() < max_output)
		to.append(data, std::min(size, max_output - to.size()));
}

// Reads what is there; false once the pipe has closed.
bool drain(int fd, std::string &to)
{
	char buffer[8192];
	for (;;) {
		const ssize_t n = read(fd, buffer, sizeof(buffer));
		if (n > 0) {
			append_capped(to, buffer, static_cast<size_t>(n));
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		return n < 0 && errno == EAGAIN;
	}
}

int exit_status(int wait_status)
{
	if (WIFEXITED(wait_status))
		return WEXITSTATUS(wait_status);
	return -1;
}

// Feeds the input and collects both outputs until the program has ended
// or the deadline has passed; true when it was killed for the deadline.
bool exchange(pid_t pid, pipe_pair &in, pipe_pair &out, pipe_pair &err, const std::string &input,
	      clock_type::time_point deadline, command_result &result, int &wait_status)
{
	size_t written = 0;
	bool exited = false, timed_out = false;
	bool out_open = true, err_open = true;
	while (!exited || out_open || err_open) {
		if (exited) {
			// What the program left in the pipes is read; descendants that
			// keep them open are not waited for.
			drain(out.read_end, result.output);
			drain(err.read_end, result.error);
			break;
		}
		pollfd fds[3];
		nfds_t count = 0;
		if (out_open)
			fds[count++] = {out.read_end, POLLIN, 0};
		if (err_open)
			fds[count++] = {err.read_end, POLLIN, 0};
		if (in.write_end >= 0)
			fds[count++] = {in.write_end, POLLOUT, 0};
		poll(fds, count, 100);

		if (out_open)
			out_open = drain(out.read_end, result.output);
		if (err_open)
			err_open = drain(err.read_end, result.error);
		if (in.write_end >= 0) {
			const ssize_t n = write(in.write_end, input.data() + written, input.size() - written);
			if (n > 0)
				written += static_cast<size_t>(n);
			if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size())
				in.close_write();
		}

		const pid_t done = waitpid(pid, &wait_status, WNOHANG);
		if (done == pid)
			exited = true;
		else if (clock_type::now() >= deadline) {
			timed_out = true;
			kill(-pid, SIGKILL);
			waitpid(pid, &wait_status, 0);
			exited = true;
		}
	}
	return timed_out;
}

} // namespace

command_options long_running()
{
	command_options options;
	options.timeout_secs = limits().long_tool_secs;
	return options;
}

std::string format_args(const std::vector<std::string> &args)
{
	std::string text = "[";
	for (size_t i = 0; i < args.size(); ++i) {
		if (i > 0)
			text += ' ';
		text += args[i];
	}
	return text + "]";
}

command_result shellRunCommandEx(const std::string &program, const std::string &extra_env,
				 const std::vector<std::string> &args, const command_options &options)
{
	vlog("Executing: %s %s ...\n", program.c_str(), format_args(args).c_str());
	// A program that stops reading its input must not kill the client.
	signal(SIGPIPE, SIG_IGN);

	command_result result;
	pipe_pair in, out, err;
	const bool has_input = options.input.has_value();
	if ((has_input && !in.open()) || !out.open() || !err.open()) {
		result.error = "cannot create pipes: " + std::string(strerror(errno));
		vlog(">>> command failed: %s", result.error.c_str());
		return result;
	}

	const pid_t pid = start(program, args, extra_env, in, out, err, has_input);
	if (pid < 0) {
		result.error = "fork/exec " + program + ": " + strerror(errno);
		vlog("Cannot execute program: %s, %s", program.c_str(), format_args(args).c_str());
		vlog(">>> command failed: %s", result.error.c_str());
		return result;
	}
	in.close_read();
	out.close_write();
	err.close_write();
	for (int fd : {in.write_end, out.read_end, err.read_end})
		if (fd >= 0)
			fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

	const int timeout_secs = options.timeout_secs > 0 ? options.timeout_secs : limits().tool_secs;
	const auto deadline = clock_type::now() + std::chrono::seconds(timeout_secs);
	const std::string &input = has_input ? *options.input : std::string();
	if (has_input && input.empty())
		in.close_write();

	int wait_status = 0;
	const bool timed_out = exchange(pid, in, out, err, input, deadline, result, wait_status);

	const int status = timed_out ? -1 : exit_status(wait_status);
	if (timed_out && result.error.empty())
		result.error = "killed after " + std::to_string(timeout_secs) + " s";
	else if (status != 0 && result.error.empty())
		result.error = WIFSIGNALED(wait_status) ? std::string("signal: ") + strsignal(WTERMSIG(wait_status))
							: "exit status " + std::to_string(status);
	if (timed_out)
		vlog("%s did not end within %d s and was killed", program.c_str(), timeout_secs);
	result.success = status == 0;
	if (!result.success)
		vlog(">>> command failed: %s", result.error.c_str());
	return result;
}

} // namespace vorn
