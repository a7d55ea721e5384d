#include "tools/host/host_audio.h"

#include <string.h>
#include <time.h>

static void put_u32(unsigned char *at, uint32_t value)
{
	for (int i = 0; i < 4; ++i)
		at[i] = (unsigned char)(value >> (8 * i));
}

static void put_u16(unsigned char *at, uint16_t value)
{
	at[0] = (unsigned char)value;
	at[1] = (unsigned char)(value >> 8);
}

/* The 44-byte header of a 16-bit PCM WAV file of data_bytes bytes. */
static void wav_header(unsigned char header[44], int32_t channels, int32_t rate, uint32_t data_bytes)
{
	const uint32_t block = (uint32_t)(channels > 0 ? channels : 2) * 2;
	memcpy(header, "RIFF", 4);
	put_u32(header + 4, 36 + data_bytes);
	memcpy(header + 8, "WAVEfmt ", 8);
	put_u32(header + 16, 16);
	put_u16(header + 20, 1);
	put_u16(header + 22, (uint16_t)(block / 2));
	put_u32(header + 24, (uint32_t)(rate > 0 ? rate : 44100));
	put_u32(header + 28, (uint32_t)(rate > 0 ? rate : 44100) * block);
	put_u16(header + 32, (uint16_t)block);
	put_u16(header + 34, 16);
	memcpy(header + 36, "data", 4);
	put_u32(header + 40, data_bytes);
}

static host_audio *audio_of(vantrel_audio_callbacks *self)
{
	return (host_audio *)self;
}

static int32_t on_open(vantrel_audio_callbacks *self, int32_t channels, int32_t sample_rate)
{
	host_audio *audio = audio_of(self);
	/* The file keeps the first format; the player opens again after a
	 * pause of its output, with the same one. */
	if (audio->opens == 0) {
		audio->channels = channels;
		audio->sample_rate = sample_rate;
	}
	audio->opens++;
	return 0;
}

static int32_t on_close(vantrel_audio_callbacks *self)
{
	audio_of(self)->closes++;
	return 0;
}

static int32_t on_flush(vantrel_audio_callbacks *self)
{
	(void)self;
	return 0;
}

static int64_t monotonic_ns(void)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

/* What a sound card's buffer has room for now: since the clock's base it
 * has played out at the sample rate, never more than it was given (an
 * underrun moves the base). */
static int32_t realtime_room(host_audio *audio)
{
	const int64_t now = monotonic_ns();
	const uint64_t per_second = (uint64_t)(audio->sample_rate > 0 ? audio->sample_rate : 44100) *
				    (uint64_t)(audio->channels > 0 ? audio->channels : 2);
	if (audio->base_ns == 0) {
		audio->base_ns = now;
		audio->played_at_base = audio->samples;
	}
	uint64_t played = audio->played_at_base + (uint64_t)(now - audio->base_ns) / 1000 * per_second / 1000000;
	if (played > audio->samples) {
		played = audio->samples;
		audio->base_ns = now;
		audio->played_at_base = played;
	}
	audio->held = audio->samples - played;
	const uint64_t capacity = per_second * (uint64_t)audio->buffer_ms / 1000;
	/* A sound card takes whole frames. */
	const uint64_t frame = (uint64_t)(audio->channels > 0 ? audio->channels : 2);
	const uint64_t room = audio->held >= capacity ? 0 : capacity - audio->held;
	return (int32_t)(room - room % frame);
}

static int32_t on_write(vantrel_audio_callbacks *self, const int16_t *samples, int32_t count, int32_t *buffered)
{
	host_audio *audio = audio_of(self);
	audio->writes++;
	if (audio->refuse_every > 0 && audio->writes % (uint64_t)audio->refuse_every == 0)
		return 0;
	int32_t take = count;
	if (audio->take_limit > 0 && take > audio->take_limit)
		take = audio->take_limit;
	if (audio->realtime) {
		const int32_t room = realtime_room(audio);
		if (take > room)
			take = room;
	}
	if (take <= 0) {
		/* A full card still says how much it holds: that is when the
		 * player needs it, to know how long to wait. */
		if (buffered != NULL)
			*buffered = audio->realtime ? (int32_t)audio->held : 0;
		return 0;
	}
	if (audio->file != NULL) {
		unsigned char bytes[2 * 2048];
		int32_t done = 0;
		while (done < take) {
			int32_t n = take - done;
			if (n > 2048)
				n = 2048;
			for (int32_t i = 0; i < n; ++i) {
				int32_t sample = samples[done + i];
				if (audio->mixer && audio->volume >= 0)
					sample = sample * audio->volume / 100;
				put_u16(bytes + 2 * i, (uint16_t)(int16_t)sample);
			}
			if (fwrite(bytes, 2, (size_t)n, audio->file) != (size_t)n)
				audio->failed = 1;
			done += n;
		}
	}
	audio->samples += (uint64_t)take;
	audio->held += (uint64_t)take;
	if (buffered != NULL)
		*buffered = audio->realtime ? (int32_t)audio->held : 0;
	return take;
}

static int32_t on_pause(vantrel_audio_callbacks *self, bool paused)
{
	audio_of(self)->paused = paused ? 1 : 0;
	return 0;
}

static int32_t on_set_volume(vantrel_audio_callbacks *self, int32_t volume)
{
	audio_of(self)->volume = volume;
	return 0;
}

void host_audio_init(host_audio *audio)
{
	memset(audio, 0, sizeof *audio);
	audio->volume = -1;
	audio->callbacks.open = on_open;
	audio->callbacks.close = on_close;
	audio->callbacks.flush = on_flush;
	audio->callbacks.write = on_write;
	audio->callbacks.pause = on_pause;
	audio->callbacks.set_volume = on_set_volume;
}

int host_audio_open_file(host_audio *audio, const char *path)
{
	unsigned char header[44];
	audio->file = fopen(path, "wb");
	if (audio->file == NULL)
		return -1;
	wav_header(header, 2, 44100, 0);
	if (fwrite(header, 1, sizeof header, audio->file) != sizeof header)
		audio->failed = 1;
	return 0;
}

int host_audio_finish(host_audio *audio)
{
	unsigned char header[44];
	int result = audio->failed ? -1 : 0;
	if (audio->file == NULL)
		return result;
	wav_header(header, audio->channels, audio->sample_rate, (uint32_t)(audio->samples * 2));
	if (fseek(audio->file, 0, SEEK_SET) != 0 || fwrite(header, 1, sizeof header, audio->file) != sizeof header)
		result = -1;
	if (fclose(audio->file) != 0)
		result = -1;
	audio->file = NULL;
	return result;
}
