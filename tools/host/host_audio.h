/*
 * The host's audio output: the samples the player hands over, written to a
 * 16-bit PCM WAV file. Its callbacks run on the player's playback thread,
 * one at a time; the file is finished once the player has been freed.
 */
#ifndef TOOLS_HOST_HOST_AUDIO_H
#define TOOLS_HOST_HOST_AUDIO_H

#include "vantrelapi/vantrel.h"

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct host_audio {
	/* First, so that the callbacks find the rest from their record. */
	vantrel_audio_callbacks callbacks;
	FILE *file;
	int32_t channels;
	int32_t sample_rate;
	uint64_t samples;
	/* Back-pressure for tests: take at most take_limit samples a write
	 * (0: all), and nothing at every refuse_every-th write (0: never). */
	int32_t take_limit;
	int32_t refuse_every;
	uint64_t writes;
	/* Paced like a sound card (set realtime): a buffer of buffer_ms that
	 * plays out at the sample rate; a write takes only what fits. */
	int realtime;
	int32_t buffer_ms;
	int64_t base_ns;
	uint64_t played_at_base;
	uint64_t held;
	int32_t opens;
	int32_t closes;
	int32_t paused;
	/* The last volume the player set, -1 before it set one. */
	int32_t volume;
	/* Scales what is written by that volume, as a device's mixer would. */
	int mixer;
	/* Set when a write to the file failed. */
	int failed;
} host_audio;

/* Fills the callbacks; no file yet. */
void host_audio_init(host_audio *audio);
/* 0, or -1 when the file cannot be made. */
int host_audio_open_file(host_audio *audio, const char *path);
/* Writes the header's sizes and closes the file; 0, or -1 on a failure. */
int host_audio_finish(host_audio *audio);

#ifdef __cplusplus
}
#endif

#endif
