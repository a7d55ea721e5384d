/*
 * Answers the metadata and library commands by calling the bound table's sub-tables and printing
 * the results on standard output. Each of the two entry points first matches the word against its
 * own list and returns 0 for one it does not know, so the caller can try the next dispatcher; a
 * known word without a suitable table is still answered, with "no table". Metadata and images are
 * fetched, printed and freed within one command. A library page instead stays in two file-level
 * variables shared by the fetching, listing and freeing commands, and has to be dropped while its
 * library is still loaded.
 */
#include "tools/host/host_queries.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Passing a null pointer to %s is undefined, so a missing text is printed as a visible marker. */
static const char *text_or_null(const char *text)
{
	return text != NULL ? text : "(null)";
}

static int is_one_of(const char *word, const char *const *words, size_t count)
{
	for (size_t i = 0; i < count; ++i)
		if (strcmp(word, words[i]) == 0)
			return 1;
	return 0;
}

/* The version-1 sub-table of table 3; null for the others. */
static const vantrel_metadata_api_v1 *metadata_v1(const host_tables *t)
{
	/* The null test has to come first, since the sub-table is reached through the table pointer.
	   The version test guards the cast, as each version has its own struct. */
	return t->api != NULL && t->table == 3 ? ((const vantrel_api_v3 *)t->api)->get_metadata_api() : NULL;
}

/* The version-2 sub-table of tables 4 and 5; null for the others. */
static const vantrel_metadata_api_v2 *metadata_v2(const host_tables *t)
{
	if (t->api == NULL)
		return NULL;
	if (t->table == 4)
		return ((const vantrel_api_v4 *)t->api)->get_metadata_api();
	if (t->table == 5)
		return ((const vantrel_api_v5 *)t->api)->get_metadata_api();
	return NULL;
}

/* A reply is written whole, in one call: the player's log lines come from
 * its own threads and would otherwise land inside it. */
typedef struct reply {
	char *text;
	size_t size;
	FILE *out;
} reply;

static void reply_open(reply *r)
{
	/* open_memstream keeps the addresses of both fields and fills them in on a flush or close, so
	   the record must stay in place until reply_send. */
	r->text = NULL;
	r->size = 0;
	r->out = open_memstream(&r->text, &r->size);
}

static void reply_send(reply *r)
{
	/* Closing comes before reading, because text is only settled once the stream is flushed or
	   closed. The buffer outlives the stream and belongs to the caller, hence the free at the end. */
	if (r->out != NULL)
		fclose(r->out);
	if (r->text != NULL)
		fputs(r->text, stdout);
	free(r->text);
}

/* title|album|artist,artist|isrc|artist_count|duration_ms|position_secs| */
static void print_common(FILE *out, const char *title, const char *album, char **artists, int32_t artist_count,
			 const char *isrc, int32_t duration_ms, int32_t position_secs)
{
	fprintf(out, "metadata: %s|%s|", title, album);
	/* The comma goes before every artist but the first: two artists give "A,B", and a count of 0
	   leaves the field empty. */
	for (int32_t i = 0; i < artist_count; ++i)
		fprintf(out, "%s%s", i > 0 ? "," : "", artists[i]);
	fprintf(out, "|%s|%d|%d|%d|", isrc, (int)artist_count, (int)duration_ms, (int)position_secs);
}

/* Version 1 ends with the attached image's size (-1: none), version 2
 * with the image URL. */
static void print_metadata(const host_tables *t)
{
	const vantrel_metadata_api_v1 *v1 = metadata_v1(t);
	const vantrel_metadata_api_v2 *v2 = metadata_v2(t);
	/* Relies on host_metadata_command having ruled out that both are null; the else branch uses v2
	   without a test. */
	if (v1 != NULL) {
		vantrel_track_metadata_v1 *m = v1->get_metadata_for_current_track(t->context);
		if (m == NULL) {
			printf("metadata: none\n");
			return;
		}
		reply r;
		reply_open(&r);
		print_common(r.out, m->title, m->album, m->artists, m->artist_count, m->isrc, m->duration_ms,
			     m->position_secs);
		fprintf(r.out, "%d\n", m->album_image != NULL ? (int)m->album_image->size : -1);
		reply_send(&r);
		v1->free_track_metadata(m);
	} else {
		vantrel_track_metadata_v2 *m = v2->get_metadata_for_current_track(t->context);
		if (m == NULL) {
			printf("metadata: none\n");
			return;
		}
		reply r;
		reply_open(&r);
		print_common(r.out, m->title, m->album, m->artists, m->artist_count, m->isrc, m->duration_ms,
			     m->position_secs);
		fprintf(r.out, "%s|%d\n", m->album_image_url, (int)m->reserved_flag);
		reply_send(&r);
		v2->free_track_metadata(m);
	}
}

/* "album_image: SIZE WIDTHxHEIGHT" with the bytes in path, or "none". */
static void report_image(const vantrel_album_image *image, const char *path)
{
	if (image == NULL) {
		printf("album_image: none\n");
		return;
	}
	if (path != NULL) {
		FILE *out = fopen(path, "wb");
		const size_t size = (size_t)image->size;
		/* An empty image skips fwrite, leaves an empty file and counts as written. When fopen
		   itself failed there is no stream to close. */
		if (out == NULL || (size > 0 && fwrite(image->data, 1, size, out) != size)) {
			if (out != NULL)
				fclose(out);
			printf("album_image: cannot write %s\n", path);
			return;
		}
		fclose(out);
	}
	printf("album_image: %d %dx%d\n", (int)image->size, (int)image->width, (int)image->height);
}

/* Version 2 asks for the image itself (and frees it twice: the second
 * call finds the pointer cleared); version 1 takes the metadata's. */
static void album_image(const host_tables *t, const char *path)
{
	const vantrel_metadata_api_v1 *v1 = metadata_v1(t);
	const vantrel_metadata_api_v2 *v2 = metadata_v2(t);
	if (v1 != NULL) {
		vantrel_track_metadata_v1 *m = v1->get_metadata_for_current_track(t->context);
		/* The image is reached through the metadata record here, so it is reported before the
		   record is freed. No record and a record without an image both print "none". */
		report_image(m != NULL ? m->album_image : NULL, path);
		if (m != NULL)
			v1->free_track_metadata(m);
		return;
	}
	vantrel_album_image *image = v2->get_current_track_album_image(t->context);
	report_image(image, path);
	v2->free_album_image(&image);
	v2->free_album_image(&image);
}

int host_metadata_command(const host_tables *t, const char *word, const char *arg)
{
	static const char *const words[] = {"metadata", "play_position", "album_image", "metadata_config"};
	if (!is_one_of(word, words, sizeof words / sizeof words[0]))
		return 0;
	const vantrel_metadata_api_v1 *v1 = metadata_v1(t);
	const vantrel_metadata_api_v2 *v2 = metadata_v2(t);
	if (v1 == NULL && v2 == NULL) {
		printf("%s: no table\n", word);
		return 1;
	}
	if (strcmp(word, "metadata") == 0) {
		print_metadata(t);
	} else if (strcmp(word, "play_position") == 0) {
		const int64_t position = v1 != NULL ? v1->get_track_play_pos(t->context) : v2->get_track_play_pos(t->context);
		printf("play_position: %lld\n", (long long)position);
	} else if (strcmp(word, "album_image") == 0) {
		album_image(t, arg);
	} else {
		/* Reached for metadata_config alone, because the list above admits no other word; a word
		   added there needs its own branch before this one. A missing argument, 0 or text that is
		   no number reads as false. */
		const bool download = arg != NULL && strtol(arg, NULL, 10) != 0;
		const int32_t result = v1 != NULL ? v1->update_metadata_config(t->context, download)
						  : v2->update_metadata_config(t->context, download);
		printf("metadata_config: %d\n", (int)result);
	}
	return 1;
}

/* The page last handed over, and the table whose free entry takes it. */
static vantrel_library_result *held_page;
static const vantrel_library_api_v1 *held_api;

/* Does nothing without a page, and clears both variables so that a repeated call cannot free the
   page twice. unload in main.c calls this before dlclose, because free_library is code inside that
   library. */
void host_library_drop_page(void)
{
	if (held_page != NULL && held_api != NULL)
		held_api->free_library(held_page);
	held_page = NULL;
	held_api = NULL;
}

static void hold_page(const vantrel_library_api_v1 *api, vantrel_library_result *page)
{
	/* The earlier page is released even when the new one is null, so a call that yields no page
	   also empties the slot. */
	host_library_drop_page();
	held_page = page;
	held_api = page != NULL ? api : NULL;
}

/* "WORD: RESULT COUNT HAS_MORE", the count -1 without a page. */
static void report_page(const vantrel_library_api_v1 *api, const char *word, int32_t result)
{
	/* Reads held_page, not a parameter, so hold_page has to run before this. */
	if (held_page == NULL)
		printf("%s: %d -1 0\n", word, (int)result);
	else
		printf("%s: %d %d %d\n", word, (int)result, (int)api->get_result_count(held_page),
		       (int)api->result_has_more(held_page));
}

/* id|name|type|image_url; every entry is called, a null item included. */
static void print_item(FILE *out, const vantrel_library_api_v1 *api, vantrel_music_source *item)
{
	const char *id = api->get_music_source_id(item);
	const char *name = api->get_music_source_name(item);
	const int32_t type = api->get_music_source_type(item);
	const char *url = api->get_music_source_image_url(item);
	fprintf(out, "%s|%s|%d|%s", text_or_null(id), text_or_null(name), (int)type, text_or_null(url));
}

static void print_items(const vantrel_library_api_v1 *api)
{
	reply r;
	reply_open(&r);
	/* held_page is handed over as it is, null included. A count of 2 prints "library_items: 2
	   A;B", and a count of 0 ends the line after the number. */
	const int32_t count = api->get_result_count(held_page);
	fprintf(r.out, "library_items: %d", (int)count);
	for (int32_t i = 0; i < count; ++i) {
		fputs(i == 0 ? " " : ";", r.out);
		print_item(r.out, api, api->get_library_item(held_page, i));
	}
	fputs("\n", r.out);
	reply_send(&r);
}

/* Polls the status every 50 ms until it is want or ms have passed. */
static int32_t wait_status(const vantrel_library_api_v1 *api, vantrel *context, int32_t want, long ms)
{
	int32_t status = api->get_library_status(context);
	/* Only the pauses are counted, not the time the calls take. With ms 120 the loop pauses at
	   waited 0, 50 and 100, so about 150 ms pass at most; with 0 the status is read once. */
	for (long waited = 0; status != want && waited < ms; waited += 50) {
		const struct timespec pause = {0, 50000000L};
		nanosleep(&pause, NULL);
		status = api->get_library_status(context);
	}
	return status;
}

/* The word "null" passes a null out pointer. */
static int wants_null(const char *arg)
{
	return arg != NULL && strcmp(arg, "null") == 0;
}

static void library_call(const vantrel_library_api_v1 *api, vantrel *context, const char *word, const char *arg)
{
	/* Continues the strtok scan that run_command began on the line, so this is the word after arg.
	   It is taken before the branches, and set_play_from depends on that to find its third word
	   next. */
	const char *more = strtok(NULL, " \t\r\n");
	vantrel_library_result *page = NULL;
	if (strcmp(word, "library_sync") == 0) {
		const int32_t size = arg != NULL ? (int32_t)strtol(arg, NULL, 10) : 10;
		/* With "null" the local page stays null, so the page held before is dropped and the answer
		   ends in "-1 0". */
		const int32_t result = api->fetch_library_sync(context, size, wants_null(more) ? NULL : &page);
		hold_page(api, page);
		report_page(api, word, result);
	} else if (strcmp(word, "library_fetch") == 0) {
		printf("library_fetch: %d\n", (int)api->fetch_library(context, arg != NULL ? (int32_t)strtol(arg, NULL, 10) : 10));
	} else if (strcmp(word, "library_status") == 0) {
		printf("library_status: %d\n", (int)api->get_library_status(context));
	} else if (strcmp(word, "library_wait") == 0) {
		/* The answer is labelled library_status, not library_wait. Without a time the bound is 0,
		   which means a single read. */
		const int32_t want = arg != NULL ? (int32_t)strtol(arg, NULL, 10) : VANTREL_LIBRARY_DONE;
		printf("library_status: %d\n", (int)wait_status(api, context, want, more != NULL ? strtol(more, NULL, 10) : 0));
	} else if (strcmp(word, "library_consume") == 0) {
		const int32_t result = api->consume_library_result(context, wants_null(arg) ? NULL : &page);
		hold_page(api, page);
		report_page(api, word, result);
	} else if (strcmp(word, "library_items") == 0) {
		print_items(api);
	} else if (strcmp(word, "library_item") == 0) {
		reply r;
		reply_open(&r);
		fputs("library_item: ", r.out);
		/* The index and held_page go to the entry as given, and whatever item comes back is
		   printed. */
		print_item(r.out, api, api->get_library_item(held_page, arg != NULL ? (int32_t)strtol(arg, NULL, 10) : 0));
		fputs("\n", r.out);
		reply_send(&r);
	} else if (strcmp(word, "library_free") == 0) {
		/* Unlike host_library_drop_page, this calls the entry even when no page is held. Clearing
		   the variables afterwards keeps the next hold_page or unload from freeing the page again. */
		api->free_library(held_page);
		held_page = NULL;
		held_api = NULL;
		printf("library_free: ok\n");
	} else if (strcmp(word, "library_reset") == 0) {
		api->reset_library(context);
		printf("library_reset: done\n");
	} else {
		/* The last branch serves set_play_from, the one listed word not tested above; a new word
		   in the list needs a branch before it. For "set_play_from X 2 1", arg is X, more is 2 and
		   immediate is 1. */
		const char *immediate = strtok(NULL, " \t\r\n");
		const int32_t type = more != NULL ? (int32_t)strtol(more, NULL, 10) : 0;
		const int32_t result = api->set_play_from(context, arg != NULL && strcmp(arg, "null") != 0 ? arg : NULL, type,
							  immediate != NULL ? (int32_t)strtol(immediate, NULL, 10) : 0);
		printf("set_play_from: %d\n", (int)result);
	}
}

int host_library_command(const host_tables *t, const char *word, const char *arg)
{
	static const char *const words[] = {"library_sync", "library_fetch", "library_status", "library_wait",
					    "library_consume", "library_items", "library_item", "library_free",
					    "library_reset", "set_play_from"};
	if (!is_one_of(word, words, sizeof words / sizeof words[0]))
		return 0;
	if (t->api == NULL || t->table != 5) {
		printf("%s: no table\n", word);
		return 1;
	}
	/* Only the table has been checked: before create the context is still null and is passed on
	   that way. */
	library_call(((const vantrel_api_v5 *)t->api)->get_library_api(), t->context, word, arg);
	return 1;
}
