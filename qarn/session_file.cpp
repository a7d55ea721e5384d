// The session file: every module's state and the persisted configuration
// levels in one file of length-delimited records, written whole.
//
// A crash at any moment leaves a file that loads, the current one or the
// previous one: a save writes its records to a temporary file and forces
// them to the device before the current file becomes the backup and the
// temporary file takes its place; a load reads the file in place (renamed
// aside only while it is being read) and leaves it there for the save at the
// end of start-up to turn into the backup.

#include "qarn/session_file.h"

#include "proto-util/delimited.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/config_pack.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log/log.h"
#include "qarn/port_unix.h"
#include "qarn/util/promise.h"
#include "qarn/slow_timer.h"
#include "qarn/socket/diskio.h"
#include "qarn/util/random.h"
#include "util/dir_walk.h"
#include "util/file_ops.h"
#include "util/time.h"

#include <fmt/printf.h>

#include <fstream>
#include <map>
#include <sstream>

namespace qarn {
namespace {

constexpr const char *legacy_session_names[] = {"session_gz", "session_gz_old", "session", "session_old"};

std::string backup_name()
{
	return std::string(SESSION_FILE_NAME) + SESSION_BACKUP_SUFFIX;
}

// The records go to the temporary file and reach the device before the
// file is renamed anywhere.
[[nodiscard]] ret_t write_temp_file(const std::string &temp, const std::string &bytes)
{
	ret_t written = write_file_from_string(temp, bytes);
	if (!written)
		return {};
	return ret_chain(written, QARN_RET(FAIL, "Strange - flush failed on '%s'. errno=%d", temp, errno));
}

void delete_legacy_session_files(qarn_session_interface &session)
{
	for (const char *name : legacy_session_names) {
		const std::string path = session.get_state_file_path(name);
		if (!file_exists(path.c_str()))
			continue;
		QARN_LOG(LOG_SESSION, log_severity::NOTICE)
			.append_cstr("Will delete non-protobuf legacy session file: ")
			.append_kv({"file", path});
		if (ret_t r = checked_unlink(path)) {
			QARN_LOG(LOG_SESSION, log_severity::WARN)
				.append_cstr("Failed to delete found non-protobuf legacy session file: ")
				.append_kv({"file", path});
		} else {
			QARN_LOG(LOG_SESSION, log_severity::NOTICE)
				.append_cstr("Succeeded to delete found non-protobuf legacy session file: ")
				.append_kv({"file", path});
		}
	}
}

// Temporary files of saves that never finished: a crash, or a save whose
// write failed after the file was made.
void delete_stale_temp_files(qarn_session_interface &session)
{
	const std::string directory = session.get_config().get_string("diskcache_dir", nullptr);
	const std::string stem = std::string("qarn_") + SESSION_FILE_NAME + "_temp_";
	std::vector<std::string> stale;
	const ret_t listed = list_directory(directory, [&](const std::string &path, const std::string &name, bool *) {
		if (name.rfind(stem, 0) == 0)
			stale.push_back(path);
		return ret_t{};
	});
	if (listed)
		QARN_LOG_FAILURE(listed, LOG_SESSION, log_severity::INFO);
	for (const std::string &path : stale) {
		QARN_LOG(LOG_SESSION, log_severity::NOTICE)
			.append_cstr("Deleting unfinished session save: ")
			.append_kv({"file", path});
		if (ret_t removed = checked_unlink(path))
			QARN_LOG_FAILURE(removed, LOG_SESSION, log_severity::WARN);
	}
}

// The named files that exist, newest first. A read that never finished
// left the file under its reading name: it is reported, and when the file
// itself is gone that copy is newer than the next name's and is tried once
// more in its place (its own read moves it aside again, so a copy that
// brings the reader down is not read a third time).
std::vector<std::string> find_candidates(qarn_session_interface &session, const std::vector<std::string> &names)
{
	std::vector<std::string> candidates;
	for (const std::string &name : names) {
		const std::string path = session.get_state_file_path(name);
		const std::string reading = path + SESSION_READING_SUFFIX;
		const bool unfinished = file_exists(reading.c_str());
		if (unfinished) {
			// A failed stat leaves the figures at zero; the record is still worth writing.
			file_info info;
			if (ret_t stat_failed = get_file_info(reading, info))
				QARN_LOG_FAILURE(stat_failed, LOG_SESSION, log_severity::INFO);
			QARN_LOG(LOG_CORVO, log_severity::ERROR)
				.append_string(fmt::sprintf(
					"Found old failing session file. %s of size %d. atime %f, mtime %f", reading,
					static_cast<int64_t>(info.size), info.atime, info.mtime));
		}
		if (file_exists(path.c_str())) {
			candidates.push_back(path);
		} else if (unfinished) {
			QARN_LOG(LOG_SESSION, log_severity::NOTICE)
				.append_cstr("Will retry the unfinished read of ")
				.append_kv({"file", reading});
			candidates.push_back(reading);
		} else {
			QARN_LOG(LOG_SESSION, log_severity::DEBUG)
				.append_cstr("Did not find file ")
				.append_kv({"file", path})
				.append_cstr(" to load");
		}
	}
	return candidates;
}

// A copy restored from its reading name takes its own name back, so the
// save at the end of start-up turns it into the backup.
void restore_name(const std::string &loaded)
{
	const std::string suffix = SESSION_READING_SUFFIX;
	if (loaded.size() <= suffix.size() || loaded.compare(loaded.size() - suffix.size(), suffix.size(), suffix) != 0)
		return;
	const std::string path = loaded.substr(0, loaded.size() - suffix.size());
	if (!rename_file(path, loaded))
		QARN_LOG(LOG_SESSION, log_severity::WARN)
			.append_cstr("Failed to give the restored session its name back: ")
			.append_kv({"file", loaded});
}

} // namespace

[[nodiscard]] ret_t load_session_at_start(qarn_application &app, const std::vector<std::string> &names)
{
	qarn_session_interface &session = *app.get_session();
	delete_legacy_session_files(session);
	delete_stale_temp_files(session);
	std::vector<std::string> candidates = find_candidates(session, names);

	if (session.get_config().get_bool("fresh_session", nullptr)) {
		QARN_LOG(LOG_SESSION, log_severity::NOTICE).append_cstr("Fresh session requested, not loading session");
		candidates.clear();
	}

	for (const std::string &path : candidates) {
		QARN_LOG(LOG_SESSION, log_severity::INFO)
			.append_cstr("Trying to load session from: ")
			.append_kv({"file", path});
		ret_t loaded = app.load(path);
		if (!loaded) {
			restore_name(path);
			const double remained =
				static_cast<double>(session.last_session_end - session.last_session_start) /
				static_cast<double>(NS_PER_SEC);
			QARN_LOG(LOG_SESSION, log_severity::NOTICE)
				.append_cstr("Last session loaded from '")
				.append_kv({"file", path})
				.append_cstr("' remained for '")
				.append_kv({"duration", remained})
				.append_cstr("' seconds");
			return {};
		}
		// The file vanished: nothing to delete.
		if (!ret_drop_code_copy(loaded, FAIL_MISS_FILE))
			continue;

		if (ret_t reset = app.qarn_reset())
			log_ret(reset, LOG_CORVO, log_severity::ERROR, QARN_FFL);
		QARN_LOG(LOG_SESSION, log_severity::WARN)
			.append_string(fmt::sprintf("Broken session %s: File will be deleted. (expecting version %d) err: %s",
						    path, SESSION_VERSION, ret_to_string(loaded, false)));
		ret_t deleted = checked_unlink(path);
		if (!deleted || ret_has_code(deleted, FAIL_MISS_FILE))
			continue;
		if (ret_has_code(deleted, FAIL_ACCESS_DENIED)) {
			QARN_LOG(LOG_SESSION, log_severity::WARN)
				.append_string(fmt::sprintf(
					"Failed to delete cache file '%s' (EACCES). Proceeding anyway.", path));
			continue;
		}
		QARN_LOG(LOG_SESSION, log_severity::WARN)
			.append_string(fmt::sprintf("Failed to delete cache file '%s' (%s). BAILING", path,
						    ret_to_string(deleted, false)));
		return ret_chain(loaded, std::move(deleted));
	}
	QARN_LOG(LOG_SESSION, log_severity::NOTICE).append_cstr("No saved session was loaded, fresh start");
	return {};
}

ret_t qarn_application::save(qarn_promise *parent)
{
	if (!initialized_.load()) {
		QARN_LOG(LOG_SESSION, log_severity::DEBUG).append_cstr("Session not loaded, cannot save");
		return {};
	}
	const auto number = static_cast<int32_t>(global_random().next_uint32());
	const std::string temp =
		session_->get_state_file_path(fmt::sprintf(SESSION_TEMP_FORMAT, SESSION_FILE_NAME, number));
	QARN_LOG(LOG_SESSION, log_severity::DEBUG)
		.append_cstr("Saving session ")
		.append_kv({"name", session_->get_state_file_path(SESSION_FILE_NAME)});

	// The bits are taken before the modules are serialised: a change
	// marked meanwhile (from another thread) asks for a save of its own
	// instead of being cleared with this one.
	const uint8_t taken = session_->dirty.exchange(0);
	std::ostringstream records;
	if (ret_t r = qarn_save(records)) {
		session_->dirty.fetch_or(taken);
		return r;
	}
	const uint64_t sequence = ++save_sequence_;

	if (parent != nullptr) {
		auto *done = new qarn_promise_child(parent, QARN_FFL);
		loop_.get_diskio().enqueue(
			[temp, bytes = records.str()] { return write_temp_file(temp, bytes); }, QARN_FFL,
			[this, done, sequence, temp, taken](const ret_t &written) {
				done->resolve(complete_save(written, sequence, temp, taken));
			});
		session_->last_save_time.store(qarn_now());
		return {};
	}

	ret_t saved = complete_save(write_temp_file(temp, records.str()), sequence, temp, taken);
	if (!saved)
		session_->last_save_time.store(qarn_now());
	return saved;
}

ret_t qarn_application::complete_save(const ret_t &written, uint64_t sequence, const std::string &temp,
				      uint8_t taken)
{
	// What changed since the last good save still has to reach the disk.
	const uint8_t unsaved = taken | qarn_session_interface::DIRTY_CHANGE;
	if (written) {
		session_->dirty.fetch_or(unsaved);
		return written;
	}
	if (sequence < installed_sequence_) {
		QARN_LOG(LOG_SESSION, log_severity::INFO)
			.append_cstr("A newer session save is in place already, dropping ")
			.append_kv({"file", temp});
		if (ret_t removed = checked_unlink(temp))
			QARN_LOG_FAILURE(removed, LOG_SESSION, log_severity::WARN);
		return {};
	}
	installed_sequence_ = sequence;

	const std::string path = session_->get_state_file_path(SESSION_FILE_NAME);
	const std::string backup = session_->get_state_file_path(backup_name());
	file_info info;
	if (!get_file_info(path, info) && info.exists)
		rename_file(backup, path);
	if (!rename_file(path, temp)) {
		const std::string text = fmt::sprintf(
			"rename_file('%s', '%s') failed - session did not save correctly!", path, temp);
		QARN_LOG(LOG_CORVO, log_severity::ERROR).append_string(text);
		session_->dirty.fetch_or(unsaved);
		return qarn_make_ret(FAIL_RENAME, QARN_FFL, text);
	}
	QARN_LOG(LOG_SESSION, log_severity::DEBUG)
		.append_cstr("Successfully saved session: ")
		.append_kv({"file", path});
	// Only a save that reached its place resolves an earlier failure to write.
	if (errors_ != nullptr)
		if (ret_t cleared = errors_->do_clear_error(DEVICE_ERROR_SESSION_WRITE, ""))
			log_ret(cleared, LOG_CORVO, log_severity::ERROR, QARN_FFL);
	return {};
}

ret_t qarn_application::qarn_save(std::ostream &out)
{
	std::vector<qarn_module_instance *> present;
	for (const auto &module : modules_)
		if (module)
			present.push_back(module.get());

	module_data_root root;
	root.mutable_header()->set_magic(SESSION_MAGIC);
	root.mutable_header()->set_version(SESSION_VERSION);
	root.set_module_count(static_cast<int32_t>(present.size()));
	if (ret_t r = qarn_serialize_from(root, out))
		return r;

	config_data config;
	if (ret_t r = pack_config(get_config(), config))
		return r;
	if (ret_t r = qarn_serialize_from(config, out))
		return r;

	for (qarn_module_instance *module : present) {
		module_data_entry entry;
		entry.set_module_name(module->name);
		// Present even when the module keeps no state.
		if (ret_t r = module->pack_data(entry.mutable_data()))
			return r;
		if (ret_t r = qarn_serialize_from(entry, out))
			return r;
	}
	QARN_LOG(LOG_MODULE, log_severity::INFO)
		.append_cstr("Completed save of ")
		.append_kv({"count", static_cast<int32_t>(modules_.size())})
		.append_cstr(" modules, writing file...");
	return {};
}

ret_t qarn_application::load(const std::string &path)
{
	QARN_LOG(LOG_MODULE, log_severity::INFO)
		.append_cstr("Will try to load session from ")
		.append_kv({"file", path});
	if (!file_exists(path.c_str()))
		return QARN_RET(FAIL_MISS_FILE, "Session file not found: '%s'", path);

	// Renamed aside while it is read, so that a file that brings the player
	// down while loading is not read again at the next start.
	const std::string reading = path + SESSION_READING_SUFFIX;
	rename_file(reading, path);
	if (!file_exists(reading.c_str()))
		return QARN_RET(FAIL_MISS_FILE, "(Temporary) session file not found: '%s'", reading);

	ret_t result;
	{
		std::ifstream in(reading, std::ios::binary);
		if (!in)
			result = QARN_RET(FAIL_OPEN_FILE, "Failed to open session file: '%s'", path);
		else
			result = qarn_load(in);
	}
	// The read is over: the file goes back in place and stays the only copy
	// of this state until the save at the end of start-up has replaced it.
	rename_file(path, reading);
	return result;
}

ret_t qarn_application::qarn_load(std::istream &in)
{
	qarn_timer timer(QARN_FFL, 2 * NS_PER_SEC, "The qarn_application::qarn_load too slow.");
	QARN_LOG(LOG_MODULE, log_severity::INFO).append_cstr("Loading modules ");

	module_data_root root;
	if (ret_t r = qarn_deserialize_to(root, in))
		return r;
	if (root.header().magic() != SESSION_MAGIC)
		return QARN_RET(FAIL_BAD_DATA, "mismatched module_data_magic:%s", root.header().magic());

	// A record that is whole but does not parse (text that is no UTF-8) costs
	// only its own content; a record cut short means the file is broken.
	const auto read_record = [&in](google::protobuf::Message &message, bool &lost) -> ret_t {
		uint64_t consumed = 0;
		lost = false;
		switch (read_delimited(message, in, consumed)) {
		case delimited_read_status::record:
			return {};
		case delimited_read_status::bad_record:
			lost = true;
			return {};
		case delimited_read_status::end:
			return QARN_RET(FAIL_END_OF_FILE, "Reached end of protobuf file");
		default:
			return QARN_RET(FAIL_READ_FILE, "Failed to read proto message from stream");
		}
	};

	bool lost = false;
	config_data config;
	if (ret_t r = read_record(config, lost))
		return r;
	if (lost) {
		QARN_LOG(LOG_CORVO, log_severity::ERROR)
			.append_cstr("The stored configuration levels do not parse and are dropped");
	} else if (ret_t r = unpack_config(get_config(), config, remote_levels::refiltered)) {
		return r;
	}

	std::map<std::string, qarn_module_instance *> by_name;
	for (const auto &module : modules_)
		if (module)
			by_name[module->name] = module.get();

	for (int32_t i = 0; i < root.module_count(); ++i) {
		module_data_entry entry;
		if (ret_t r = read_record(entry, lost))
			return r;
		if (lost) {
			QARN_LOG(LOG_CORVO, log_severity::ERROR)
				.append_string(fmt::sprintf("Session entry %d does not parse; its module starts fresh", i));
			continue;
		}
		const auto found = by_name.find(entry.module_name());
		if (found == by_name.end())
			continue;
		qarn_module_instance *module = found->second;
		const int32_t state = module->get_state();
		if (state != MODULE_ALLOCATED && state != MODULE_SHUT_DOWN)
			qarn_panic(QARN_FFL, fmt::sprintf("Module %s is in bad state %d doing qarn_load",
							  module->name, state));
		ret_t unpacked = module->unpack_data(entry.data());
		if (!unpacked)
			continue;
		// One module's state that cannot be restored costs that module only.
		QARN_LOG(LOG_CORVO, log_severity::ERROR)
			.append_string(fmt::sprintf("Module %s could not restore its session data; it starts fresh: ",
						    module->name))
			.append_ret(unpacked);
		if (ret_t reset = module->qarn_reset(this))
			log_ret(reset, LOG_CORVO, log_severity::ERROR, QARN_FFL);
	}
	QARN_LOG(LOG_MODULE, log_severity::INFO)
		.append_cstr("Completed load of ")
		.append_kv({"count", root.module_count()})
		.append_cstr(" modules");
	return {};
}

} // namespace qarn
