/*
 * vantrel-host: a host program of the library's own, in C, written against
 * vantrelapi/vantrel.h alone. It opens libvantrel-1 with the dynamic loader,
 * binds one table version, fills the configuration record from its flags and
 * a JSON file, writes the audio it receives to a WAV file, prints the
 * player's log lines and takes one command a line on standard input.
 *
 *   vantrel-host --library PATH [--table 2|3|4|5] [--config FILE.json] [--wav OUT.wav]
 *                [--cache DIR] [--hardware-id ID] [--product-name NAME] [--app-version N.N]
 *                [--create plain|log|options|asking] [--paused] [--token-file PATH]
 *                [--take N] [--refuse-every N] [--realtime MS] [--mixer]
 *
 * Commands: load, unload, create, free, exit KIND (normal, restart, end_of_song,
 * upgrade, hard or a number), running, exited, wait_exited MS, troubles, version, sleep MS,
 * cycle N (load, create, free and unload N times), quit. End of input quits.
 * Controls: play, pause, skip N, set_volume N, volume, playing, paused, each
 * through the table's controls sub-table (version 2 has none: the direct
 * table), or prefixed with "direct" through VANTREL_PLAYER_CONTROL_API_1.
 * Pairing (version 5): paired, pair_start CODE, pair_result, pair CODE (waits
 * for the outcome), unpair, soundzone, auth_status.
 * --realtime MS takes audio as a sound card with an MS buffer would, at the
 * sample rate, so the player plays in real time (default: as fast as given);
 * --mixer scales what it writes by the volume the player sets (0-100), as
 * the device's mixer does (default: the samples as given).
 * --create asking prints the log lines as log does and, for each line handed
 * on the host's own thread (the records free hands over), asks for the
 * playing track, up to 20000 lines: "asking: stopped" says it got that far.
 * spin starts a second host thread that calls both control tables every
 * millisecond; unspin stops and joins it (a host stops it before free).
 * Metadata (versions 3 to 5): metadata (title|album|artists|isrc|count|
 * duration_ms|position_secs| then the image size, -1 for none, in version 3
 * or url|reserved in 4 and 5), play_position, album_image [FILE] (size, width and
 * height; the bytes into FILE), metadata_config 0|1.
 * Library (version 5): library_sync N [null], library_fetch N,
 * library_status, library_wait STATUS MS, library_consume [null] (each page
 * command answers RESULT COUNT HAS_MORE and keeps the page),
 * library_items, library_item INDEX (id|name|type|image_url of the kept
 * page), library_free, library_reset, set_play_from ID|null TYPE [IMMEDIATE].
 * "null" passes a null pointer.
 */
#include "tools/host/host_audio.h"
#include "tools/host/host_config.h"
#include "tools/host/host_queries.h"
#include "vantrelapi/vantrel.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef struct host host;

typedef struct spinner {
	pthread_t thread;
	int running;
	atomic_int stop;
	host *owner;
} spinner;

struct host {
	const char *library_path;
	int table;
	const char *create_kind;
	int initially_paused;
	host_config config;
	host_audio audio;
	void *library;
	const void *api;
	vantrel *context;
	spinner spin;
	pthread_t main_thread;
	int asked;
};

static const char *table_symbol(int table)
{
	switch (table) {
	case 2:
		return "VANTREL_API_2";
	case 3:
		return "VANTREL_API_ZWWNCCY5";
	case 4:
		return "VANTREL_API_43YL0Z";
	default:
		return "VANTREL_API_87GHV3";
	}
}

static void sleep_ms(long ms)
{
	struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
	while (nanosleep(&t, &t) != 0) {
	}
}

static void print_log_line(const char *line, void *user_data)
{
	(void)user_data;
	printf("log: %s\n", line);
}

#define ASKING_BOUND 20000

static void ask_on_each_line(const char *line, void *user_data)
{
	host *h = user_data;
	printf("log: %s\n", line);
	if (!pthread_equal(pthread_self(), h->main_thread) || h->asked > ASKING_BOUND)
		return;
	if (++h->asked > ASKING_BOUND) {
		printf("asking: stopped at %d lines\n", ASKING_BOUND);
		return;
	}
	const vantrel_metadata_api_v2 *api = ((const vantrel_api_v5 *)h->api)->get_metadata_api();
	vantrel_track_metadata_v2 *m = api->get_metadata_for_current_track(h->context);
	if (m != NULL)
		api->free_track_metadata(m);
}

static int load(host *h)
{
	if (h->library != NULL)
		return 0;
	h->library = dlopen(h->library_path, RTLD_NOW | RTLD_LOCAL);
	if (h->library == NULL) {
		printf("load: failed: %s\n", dlerror());
		return -1;
	}
	h->api = dlsym(h->library, table_symbol(h->table));
	if (h->api == NULL) {
		printf("load: no table %s\n", table_symbol(h->table));
		dlclose(h->library);
		h->library = NULL;
		return -1;
	}
	return 0;
}

static void unload(host *h)
{
	if (h->library == NULL)
		return;
	host_library_drop_page();
	dlclose(h->library);
	h->library = NULL;
	h->api = NULL;
}

static int create(host *h)
{
	if (load(h) != 0)
		return -1;
	int32_t result = -1;
	vantrel_audio_callbacks *audio = &h->audio.callbacks;
	switch (h->table) {
	case 2:
		result = ((const vantrel_api_v2 *)h->api)->create(host_config_v2(&h->config, audio), &h->context);
		break;
	case 3:
		result = ((const vantrel_api_v3 *)h->api)->create(host_config_v3(&h->config, audio), &h->context);
		break;
	case 4:
		result = ((const vantrel_api_v4 *)h->api)->create(host_config_v4(&h->config, audio), &h->context);
		break;
	default: {
		const vantrel_api_v5 *api = (const vantrel_api_v5 *)h->api;
		const vantrel_config_v5_t config = host_config_v5(&h->config, audio);
		if (strcmp(h->create_kind, "log") == 0) {
			result = api->create_with_log_callback(config, &h->context, print_log_line, NULL);
		} else if (strcmp(h->create_kind, "asking") == 0) {
			result = api->create_with_log_callback(config, &h->context, ask_on_each_line, h);
		} else if (strcmp(h->create_kind, "options") == 0) {
			const vantrel_options_api_v1 *options_api = api->get_options_api();
			vantrel_options *options = options_api->options_new();
			options_api->set_initially_paused(options, h->initially_paused != 0);
			options_api->set_log_callback(options, print_log_line, NULL);
			result = api->create_with_options(config, &h->context, options);
			options_api->options_delete(options);
		} else {
			result = api->create(config, &h->context);
		}
		break;
	}
	}
	if (result != VANTREL_CREATE_OK)
		h->context = NULL;
	printf("create: %d\n", (int)result);
	return result == VANTREL_CREATE_OK ? 0 : -1;
}

/* The entries every table has, at their places in each. */
static void free_context(host *h)
{
	if (h->api == NULL || h->context == NULL)
		return;
	switch (h->table) {
	case 2:
		((const vantrel_api_v2 *)h->api)->free(h->context);
		break;
	case 3:
		((const vantrel_api_v3 *)h->api)->free(h->context);
		break;
	case 4:
		((const vantrel_api_v4 *)h->api)->free(h->context);
		break;
	default:
		((const vantrel_api_v5 *)h->api)->free(h->context);
		break;
	}
	h->context = NULL;
}

static void request_exit(host *h, int32_t code)
{
	if (h->api == NULL)
		return;
	switch (h->table) {
	case 2:
		((const vantrel_api_v2 *)h->api)->request_exit(h->context, code);
		break;
	case 3:
		((const vantrel_api_v3 *)h->api)->request_exit(h->context, code);
		break;
	case 4:
		((const vantrel_api_v4 *)h->api)->request_exit(h->context, code);
		break;
	default:
		((const vantrel_api_v5 *)h->api)->request_exit(h->context, code);
		break;
	}
}

static int32_t is_running(host *h)
{
	if (h->api == NULL)
		return 0;
	switch (h->table) {
	case 2:
		return ((const vantrel_api_v2 *)h->api)->is_running(h->context);
	case 3:
		return ((const vantrel_api_v3 *)h->api)->is_running(h->context);
	case 4:
		return ((const vantrel_api_v4 *)h->api)->is_running(h->context);
	default:
		return ((const vantrel_api_v5 *)h->api)->is_running(h->context);
	}
}

static void version(host *h, char *buffer, int32_t length)
{
	buffer[0] = '\0';
	if (load(h) != 0)
		return;
	switch (h->table) {
	case 2:
		((const vantrel_api_v2 *)h->api)->get_version(h->context, buffer, length);
		break;
	case 3:
		((const vantrel_api_v3 *)h->api)->get_version(h->context, buffer, length);
		break;
	case 4:
		((const vantrel_api_v4 *)h->api)->get_version(h->context, buffer, length);
		break;
	default:
		((const vantrel_api_v5 *)h->api)->get_version(h->context, buffer, length);
		break;
	}
}

/* The troubles: the version-2 table's own entries, the sub-table's of the
 * others. */
static void troubles(host *h)
{
	vantrel_troubles *list = NULL;
	int32_t result = -1;
	void (*release)(vantrel_troubles *) = NULL;
	if (h->api == NULL) {
		printf("troubles: no table\n");
		return;
	}
	if (h->table == 2) {
		const vantrel_api_v2 *api = (const vantrel_api_v2 *)h->api;
		result = api->get_troubles(h->context, &list);
		release = api->free_troubles;
	} else if (h->table == 3) {
		const vantrel_troubles_api_v1 *api = ((const vantrel_api_v3 *)h->api)->get_troubles_api();
		result = api->get_troubles(h->context, &list);
		release = api->free_troubles;
	} else {
		const vantrel_troubles_api_v2 *api = h->table == 4 ? ((const vantrel_api_v4 *)h->api)->get_troubles_api()
								    : ((const vantrel_api_v5 *)h->api)->get_troubles_api();
		result = api->get_troubles(h->context, &list);
		release = api->free_troubles;
	}
	printf("troubles: %d %d\n", (int)result, list != NULL ? (int)list->count : 0);
	for (int32_t i = 0; list != NULL && i < list->count; ++i)
		printf("trouble: %s|%d|%d|%d|%s\n", list->troubles[i].name, (int)list->troubles[i].performed,
		       (int)list->troubles[i].result, (int)list->troubles[i].reserved, list->troubles[i].comment);
	release(list);
}

/* The controls sub-table of versions 3 to 5; null for version 2. */
static const vantrel_controls_api_v3 *controls_api(host *h)
{
	if (h->api == NULL)
		return NULL;
	switch (h->table) {
	case 3:
		return ((const vantrel_api_v3 *)h->api)->get_controls_api();
	case 4:
		return ((const vantrel_api_v4 *)h->api)->get_controls_api();
	case 5:
		return ((const vantrel_api_v5 *)h->api)->get_controls_api();
	default:
		return NULL;
	}
}

/* The two control tables share the first six entries' types, so one
 * dispatch serves both; "paused" needs the sub-table. */
typedef struct controls {
	int32_t (*is_playing)(vantrel *);
	int32_t (*pause)(vantrel *);
	int32_t (*play)(vantrel *);
	int32_t (*skip_tracks)(vantrel *, int32_t);
	int32_t (*get_volume)(vantrel *);
	int32_t (*set_volume)(vantrel *, int32_t);
	int32_t (*is_paused)(vantrel *);
} controls;

static int pick_controls(host *h, int direct, controls *out)
{
	memset(out, 0, sizeof *out);
	const vantrel_controls_api_v3 *sub = direct ? NULL : controls_api(h);
	if (sub != NULL) {
		*out = (controls){sub->is_playing, sub->pause, sub->play, sub->skip_tracks,
				  sub->get_volume, sub->set_volume, sub->is_paused};
		return 0;
	}
	const vantrel_player_control_api *table =
		h->library != NULL ? (const vantrel_player_control_api *)dlsym(h->library, "VANTREL_PLAYER_CONTROL_API_1")
				   : NULL;
	if (table == NULL)
		return -1;
	*out = (controls){table->is_playing, table->pause, table->play, table->skip_tracks,
			  table->get_volume, table->set_volume, NULL};
	return 0;
}

/* The second host thread: getters and setters of both tables, the
 * sub-table's blocking ones waiting on the player's thread. */
static void *spin_body(void *arg)
{
	spinner *spin = arg;
	host *h = spin->owner;
	controls sub;
	controls direct;
	const int has_sub = pick_controls(h, 0, &sub) == 0;
	const int has_direct = pick_controls(h, 1, &direct) == 0;
	for (int32_t i = 0; !atomic_load(&spin->stop); ++i) {
		if (has_sub) {
			(void)sub.get_volume(h->context);
			(void)sub.set_volume(h->context, i % 101);
		}
		if (has_direct) {
			(void)direct.is_playing(h->context);
			(void)direct.set_volume(h->context, (i + 50) % 101);
		}
		// Paced like a busy host, not a flood: what this checks is calls
		// racing the player's end, and unpaced volume writes from a foreign
		// thread would keep the configuration's lock from the loop.
		const struct timespec pause = {0, 1000000};
		nanosleep(&pause, NULL);
	}
	return NULL;
}

static void spin_start(host *h)
{
	if (h->spin.running) {
		printf("spin: running\n");
		return;
	}
	h->spin.owner = h;
	atomic_store(&h->spin.stop, 0);
	h->spin.running = pthread_create(&h->spin.thread, NULL, spin_body, &h->spin) == 0;
	printf("spin: %s\n", h->spin.running ? "started" : "failed");
}

static void spin_stop(host *h)
{
	if (h->spin.running) {
		atomic_store(&h->spin.stop, 1);
		pthread_join(h->spin.thread, NULL);
		h->spin.running = 0;
	}
	printf("spin: stopped\n");
}

/* 1 when word is a control command, its result in *result (-1: no table). */
static int control_value(host *h, int direct, const char *word, const char *arg, int32_t *result)
{
	static const char *const words[] = {"play", "pause", "skip", "set_volume", "volume", "playing", "paused"};
	int known = 0;
	for (size_t i = 0; i < sizeof words / sizeof words[0]; ++i)
		known |= strcmp(word, words[i]) == 0;
	*result = -1;
	controls c;
	if (!known || pick_controls(h, direct, &c) != 0)
		return known;
	const int32_t value = arg != NULL ? (int32_t)strtol(arg, NULL, 10) : 0;
	if (strcmp(word, "play") == 0)
		*result = c.play(h->context);
	else if (strcmp(word, "pause") == 0)
		*result = c.pause(h->context);
	else if (strcmp(word, "skip") == 0)
		*result = c.skip_tracks(h->context, arg != NULL ? value : 1);
	else if (strcmp(word, "set_volume") == 0)
		*result = c.set_volume(h->context, value);
	else if (strcmp(word, "volume") == 0)
		*result = c.get_volume(h->context);
	else if (strcmp(word, "playing") == 0)
		*result = c.is_playing(h->context);
	else if (c.is_paused != NULL)
		*result = c.is_paused(h->context);
	return 1;
}

static int control(host *h, int direct, const char *word, const char *arg)
{
	int32_t result = -1;
	if (!control_value(h, direct, word, arg, &result))
		return 0;
	printf("%s%s: %d\n", direct ? "direct " : "", word, (int)result);
	return 1;
}

/* await [direct] WORD EXPECTED MS: asks WORD every 50 ms until it answers
 * EXPECTED or MS have passed, then prints the last answer. A change the
 * player carries over to its own threads shows after a while. */
static void await_control(host *h, char *first)
{
	char *word = first;
	const int direct = word != NULL && strcmp(word, "direct") == 0;
	if (direct)
		word = strtok(NULL, " \t\r\n");
	const char *expected = strtok(NULL, " \t\r\n");
	const char *bound = strtok(NULL, " \t\r\n");
	if (word == NULL || expected == NULL || bound == NULL) {
		printf("await: needs WORD EXPECTED MS\n");
		return;
	}
	const int32_t want = (int32_t)strtol(expected, NULL, 10);
	const long limit = strtol(bound, NULL, 10);
	int32_t result = -1;
	for (long waited = 0; control_value(h, direct, word, NULL, &result) && result != want && waited < limit;
	     waited += 50)
		sleep_ms(50);
	printf("%s%s: %d\n", direct ? "direct " : "", word, (int)result);
}

static void print_pair_result(const vantrel_auth_api *api, const char *word, vantrel_pair_result *result)
{
	if (result == NULL)
		printf("%s: none\n", word);
	else
		printf("%s: %d|%s|%s\n", word, (int)result->paired, result->message, result->device_id);
	api->free_pair_result(result);
}

/* 1 when word is a pairing command. */
static int pairing(host *h, const char *word, const char *arg)
{
	static const char *const words[] = {"paired", "pair_start", "pair_result", "pair", "unpair", "soundzone",
					    "auth_status"};
	int known = 0;
	for (size_t i = 0; i < sizeof words / sizeof words[0]; ++i)
		known |= strcmp(word, words[i]) == 0;
	if (!known)
		return 0;
	if (h->api == NULL || h->table != 5) {
		printf("%s: no table\n", word);
		return 1;
	}
	const vantrel_auth_api *api = ((const vantrel_api_v5 *)h->api)->get_auth_api();
	if (strcmp(word, "paired") == 0) {
		printf("paired: %d\n", (int)api->is_paired(h->context));
	} else if (strcmp(word, "pair_start") == 0) {
		printf("pair_start: %d\n", (int)api->initiate_pair_with_code(h->context, arg));
	} else if (strcmp(word, "pair_result") == 0) {
		print_pair_result(api, word, api->get_pair_result(h->context));
	} else if (strcmp(word, "pair") == 0) {
		print_pair_result(api, word, api->pair(h->context, arg));
	} else if (strcmp(word, "unpair") == 0) {
		api->unpair(h->context);
		printf("unpair: done\n");
	} else if (strcmp(word, "soundzone") == 0) {
		vantrel_soundzone *zone = api->get_soundzone(h->context);
		if (zone == NULL)
			printf("soundzone: none\n");
		else
			printf("soundzone: %s|%s\n", zone->id, zone->name);
		api->free_soundzone(zone);
	} else {
		printf("auth_status: %d\n", (int)api->get_auth_status(h->context));
	}
	return 1;
}

/* Version 5 asks the exit state directly; the others through the run state. */
static int32_t has_exited(host *h)
{
	if (h->context == NULL)
		return 1;
	if (h->table == 5)
		return ((const vantrel_api_v5 *)h->api)->has_exited(h->context);
	return is_running(h) ? 0 : 1;
}

static int32_t exit_code_of(const char *kind)
{
	static const char *const names[] = {"normal", "restart", "end_of_song", "upgrade", "hard"};
	for (int32_t i = 0; i < 5; ++i)
		if (strcmp(kind, names[i]) == 0)
			return i;
	return (int32_t)strtol(kind, NULL, 10);
}

/* One command; 1 when the host should end. */
static int run_command(host *h, char *line)
{
	char *word = strtok(line, " \t\r\n");
	char *arg = strtok(NULL, " \t\r\n");
	if (word == NULL)
		return 0;
	if (strcmp(word, "load") == 0) {
		printf("load: %s\n", load(h) == 0 ? "ok" : "failed");
	} else if (strcmp(word, "unload") == 0) {
		unload(h);
		printf("unload: ok\n");
	} else if (strcmp(word, "create") == 0) {
		(void)create(h);
	} else if (strcmp(word, "free") == 0) {
		free_context(h);
		printf("free: ok\n");
	} else if (strcmp(word, "exit") == 0) {
		request_exit(h, exit_code_of(arg != NULL ? arg : "normal"));
		printf("exit: posted\n");
	} else if (strcmp(word, "running") == 0) {
		printf("running: %d\n", (int)is_running(h));
	} else if (strcmp(word, "exited") == 0) {
		printf("exited: %d\n", (int)has_exited(h));
	} else if (strcmp(word, "wait_exited") == 0) {
		const long bound = arg != NULL ? strtol(arg, NULL, 10) : 0;
		long waited = 0;
		while (!has_exited(h) && waited < bound) {
			sleep_ms(100);
			waited += 100;
		}
		printf("exited: %d\n", (int)has_exited(h));
	} else if (strcmp(word, "troubles") == 0) {
		troubles(h);
	} else if (strcmp(word, "version") == 0) {
		char buffer[64];
		version(h, buffer, (int32_t)sizeof buffer);
		printf("version: %s\n", buffer);
	} else if (strcmp(word, "sleep") == 0) {
		sleep_ms(arg != NULL ? strtol(arg, NULL, 10) : 0);
	} else if (strcmp(word, "cycle") == 0) {
		const long count = arg != NULL ? strtol(arg, NULL, 10) : 1;
		long done = 0;
		for (; done < count; ++done) {
			if (create(h) != 0)
				break;
			free_context(h);
			unload(h);
		}
		printf("cycle: %ld of %ld\n", done, count);
	} else if (strcmp(word, "quit") == 0) {
		return 1;
	} else if (strcmp(word, "spin") == 0) {
		spin_start(h);
	} else if (strcmp(word, "unspin") == 0) {
		spin_stop(h);
	} else if (strcmp(word, "await") == 0) {
		await_control(h, arg);
	} else if (strcmp(word, "direct") == 0 && arg != NULL) {
		char *value = strtok(NULL, " \t\r\n");
		if (!control(h, 1, arg, value))
			printf("unknown command: direct %s\n", arg);
	} else if (control(h, 0, word, arg) || pairing(h, word, arg)) {
	} else if (host_metadata_command(&(host_tables){h->table, h->api, h->context}, word, arg)) {
	} else if (host_library_command(&(host_tables){h->table, h->api, h->context}, word, arg)) {
	} else {
		printf("unknown command: %s\n", word);
	}
	return 0;
}

static int parse_flags(host *h, int argc, char **argv)
{
	for (int i = 1; i < argc; ++i) {
		const char *flag = argv[i];
		const char *value = i + 1 < argc ? argv[i + 1] : NULL;
		if (strcmp(flag, "--paused") == 0) {
			h->initially_paused = 1;
			continue;
		}
		if (strcmp(flag, "--mixer") == 0) {
			h->audio.mixer = 1;
			continue;
		}
		if (value == NULL) {
			fprintf(stderr, "vantrel-host: %s needs a value\n", flag);
			return -1;
		}
		++i;
		if (strcmp(flag, "--library") == 0)
			h->library_path = value;
		else if (strcmp(flag, "--table") == 0)
			h->table = (int)strtol(value, NULL, 10);
		else if (strcmp(flag, "--config") == 0) {
			if (host_config_read_file(&h->config, value) != 0)
				return -1;
		} else if (strcmp(flag, "--wav") == 0) {
			if (host_audio_open_file(&h->audio, value) != 0) {
				fprintf(stderr, "vantrel-host: cannot write %s\n", value);
				return -1;
			}
		} else if (strcmp(flag, "--create") == 0)
			h->create_kind = value;
		else if (strcmp(flag, "--take") == 0)
			h->audio.take_limit = (int32_t)strtol(value, NULL, 10);
		else if (strcmp(flag, "--refuse-every") == 0)
			h->audio.refuse_every = (int32_t)strtol(value, NULL, 10);
		else if (strcmp(flag, "--realtime") == 0) {
			h->audio.buffer_ms = (int32_t)strtol(value, NULL, 10);
			h->audio.realtime = h->audio.buffer_ms > 0;
		}
		else if (host_config_set_flag(&h->config, flag, value) != 0) {
			fprintf(stderr, "vantrel-host: unknown flag %s\n", flag);
			return -1;
		}
	}
	if (h->library_path == NULL || h->table < 2 || h->table > 5) {
		fprintf(stderr, "vantrel-host: --library PATH is needed and --table is 2 to 5\n");
		return -1;
	}
	return 0;
}

int main(int argc, char **argv)
{
	static host h;
	h.table = 5;
	h.create_kind = "plain";
	h.main_thread = pthread_self();
	setvbuf(stdout, NULL, _IOLBF, 0);
	host_audio_init(&h.audio);
	host_config_init(&h.config);
	if (parse_flags(&h, argc, argv) != 0)
		return 2;
	host_config_set_table(&h.config, h.table);
	char line[512];
	while (fgets(line, sizeof line, stdin) != NULL)
		if (run_command(&h, line))
			break;
	if (h.spin.running)
		spin_stop(&h);
	free_context(&h);
	unload(&h);
	const int finished = host_audio_finish(&h.audio);
	printf("samples: %llu\n", (unsigned long long)h.audio.samples);
	host_config_clear(&h.config);
	return finished == 0 ? 0 : 1;
}
