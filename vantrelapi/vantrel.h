/*
 * The host's view of libvantrel-1: plain C, included by host programs.
 *
 * The library exports data symbols only: the four versioned function
 * tables, the player-control table and four version texts. A host opens the
 * library, looks up the table of the version it was built for and calls
 * everything else through it.
 *
 * Every slot of a table is one pointer wide; a table's leading version words
 * (int32) share its first slot on a 64-bit build and fill it on the device.
 * A host gives records back only to the free entry of the table version it
 * got them from.
 */
#ifndef VANTRELAPI_VANTREL_H
#define VANTRELAPI_VANTREL_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The player context, opaque to the host. */
typedef struct vantrel vantrel;

typedef struct vantrel_sdk_version_t {
	int32_t major;
	int32_t minor;
} vantrel_sdk_version_t;

/* The host's audio output. Each function gets the record's own address
 * first, so a host may keep its state in a structure that begins with it.
 * Samples are interleaved signed 16-bit values; counts are samples, not
 * frames. write returns how many samples it took (0 to count): taking fewer
 * is how a host says that it is full. Called on the player's playback
 * thread, one at a time; results other than write's are ignored. */
typedef struct vantrel_audio_callbacks vantrel_audio_callbacks;
struct vantrel_audio_callbacks {
	int32_t (*open)(vantrel_audio_callbacks *self, int32_t channels, int32_t sample_rate);
	int32_t (*close)(vantrel_audio_callbacks *self);
	int32_t (*flush)(vantrel_audio_callbacks *self);
	int32_t (*write)(vantrel_audio_callbacks *self, const int16_t *samples, int32_t count, int32_t *buffered);
	int32_t (*pause)(vantrel_audio_callbacks *self, bool paused);
	int32_t (*set_volume)(vantrel_audio_callbacks *self, int32_t volume);
};

/* One log line of the player, without a line break; valid during the call.
 * Called on the player's log thread, one line at a time. A free called from
 * inside it is refused at once (the context stays), as one from the audio
 * callbacks is. */
typedef void (*vantrel_log_callback)(const char *line, void *user_data);

/* Version 5: the soft-pairing refresh token. load fills buffer with a
 * zero-terminated token of at most capacity bytes (an empty text: none);
 * save receives a new token, an empty one meaning that it is cleared. */
typedef void (*vantrel_load_refresh_token)(char *buffer, int32_t capacity);
typedef void (*vantrel_save_refresh_token)(const char *token);

/* The configuration record, one layout per table version. Texts are UTF-8,
 * owned by the host and read only until create returns. app_version is
 * "number.number". */
typedef struct vantrel_config_v2_t {
	int32_t config_version; /* 2 */
	vantrel_audio_callbacks *audio_api_callbacks;
	void *reserved;
	const char *diskcache_dir;
	int32_t diskcache_max_mb;
	int32_t diskcache_remain_mb;
	int32_t output_sample_channels;
	int32_t output_sample_rate;
	const char *vendor_hardware_id;
	const char *vendor_product_name;
	const char *vendor_secret;
	const char *app_version;
} vantrel_config_v2_t;

typedef struct vantrel_config_v3_t {
	vantrel_sdk_version_t sdk_version; /* {3, 0} */
	vantrel_audio_callbacks *audio_api_callbacks;
	void *reserved;
	const char *diskcache_dir;
	int32_t diskcache_max_mb;
	int32_t diskcache_remain_mb;
	int32_t output_sample_channels;
	int32_t output_sample_rate;
	const char *vendor_hardware_id;
	const char *vendor_product_name;
	const char *vendor_secret;
	const char *app_version;
} vantrel_config_v3_t;

typedef struct vantrel_config_v4_t {
	vantrel_sdk_version_t sdk_version; /* {4, 0} */
	vantrel_audio_callbacks *audio_api_callbacks;
	void *reserved;
	const char *diskcache_dir;
	int32_t diskcache_max_mb;
	int32_t diskcache_remain_mb;
	int32_t output_sample_channels;
	int32_t output_sample_rate;
	const char *vendor_hardware_id;
	const char *vendor_product_name;
	const char *vendor_secret;
	const char *app_version;
	uint8_t disable_exception_handler;
} vantrel_config_v4_t;

typedef struct vantrel_config_v5_t {
	vantrel_sdk_version_t sdk_version; /* {5, 0} */
	vantrel_audio_callbacks *audio_api_callbacks;
	void *reserved;
	const char *diskcache_dir;
	int32_t diskcache_max_mb;
	int32_t diskcache_remain_mb;
	int32_t output_sample_channels;
	int32_t output_sample_rate;
	const char *vendor_hardware_id;  /* may be missing: soft pairing */
	const char *vendor_product_name;
	const char *vendor_secret;       /* may be missing: soft pairing */
	const char *app_version;
	uint8_t disable_exception_handler;
	uint8_t soft_pair;
	uint8_t streaming_only;
	vantrel_load_refresh_token load_refresh_token; /* may be null */
	vantrel_save_refresh_token save_refresh_token; /* may be null */
} vantrel_config_v5_t;

/* Results of the create entries. Codes 2 and 8 are not used. */
typedef enum vantrel_create_result {
	VANTREL_CREATE_OK = 0,
	VANTREL_CREATE_BAD_VERSION = 1,
	VANTREL_CREATE_NO_HARDWARE_ID = 3,
	VANTREL_CREATE_NO_PRODUCT_NAME = 4,
	VANTREL_CREATE_NO_VENDOR_SECRET = 5,
	VANTREL_CREATE_NO_APP_VERSION = 6,
	VANTREL_CREATE_BAD_APP_VERSION = 7,
	VANTREL_CREATE_NOT_STEREO = 9,
	/* The out-pointer was null: nothing was made. */
	VANTREL_CREATE_NO_OUT_POINTER = 10,
	/* The player could not start, or did not within its start time; its
	 * thread has ended and *out is null. Also while another context of this
	 * process has not been freed: then nothing is built. */
	VANTREL_CREATE_START_FAILED = 11
} vantrel_create_result;

/* The argument of request_exit; other values do nothing. */
typedef enum vantrel_exit_code {
	VANTREL_EXIT_NORMAL = 0,
	VANTREL_EXIT_RESTART = 1,
	VANTREL_EXIT_ON_END_OF_SONG = 2,
	VANTREL_EXIT_ON_END_OF_SONG_UPGRADE = 3,
	VANTREL_EXIT_HARD = 4
} vantrel_exit_code;

/* Version 5: creation options, built through vantrel_options_api_v1. */
typedef struct vantrel_options {
	bool initially_paused;
	vantrel_log_callback log_callback;
	void *log_user_data;
} vantrel_options;

/* Troubles: why the player does not play. reserved is always 2. */
typedef struct vantrel_trouble {
	char *name;
	char *comment;
	int32_t performed;
	int32_t result;
	int32_t reserved;
} vantrel_trouble;

typedef struct vantrel_troubles {
	vantrel_trouble *troubles;
	int32_t count;
} vantrel_troubles;

typedef struct vantrel_album_image {
	uint8_t *data;
	int32_t size;
	int32_t width;
	int32_t height;
} vantrel_album_image;

/* The current track, as the version-1 metadata sub-table makes it. */
typedef struct vantrel_track_metadata_v1 {
	char *title;
	char *album;
	char **artists;
	char *isrc;
	int32_t artist_count;
	int32_t duration_ms;
	int32_t position_secs;
	vantrel_album_image *album_image;
} vantrel_track_metadata_v1;

/* The current track, as the version-2 metadata sub-table makes it. */
typedef struct vantrel_track_metadata_v2 {
	char *title;
	char *album;
	char **artists;
	char *isrc;
	int32_t artist_count;
	int32_t duration_ms;
	int32_t position_secs;
	char *album_image_url;
	uint8_t reserved_flag;
} vantrel_track_metadata_v2;

typedef struct vantrel_pair_result {
	int32_t paired;
	char *message;
	char *device_id;
} vantrel_pair_result;

typedef struct vantrel_soundzone {
	char *id;
	char *name;
} vantrel_soundzone;

/* Library browsing: a page and an item, opaque to the host. */
typedef struct vantrel_library_result vantrel_library_result;
typedef struct vantrel_music_source vantrel_music_source;

typedef enum vantrel_library_status {
	VANTREL_LIBRARY_IDLE = 0,
	VANTREL_LIBRARY_PENDING = 1,
	VANTREL_LIBRARY_DONE = 2,
	VANTREL_LIBRARY_FAILED = 3
} vantrel_library_status;

typedef enum vantrel_music_source_type {
	VANTREL_MUSIC_SOURCE_PLAYLIST = 0,
	VANTREL_MUSIC_SOURCE_SCHEDULE = 1
} vantrel_music_source_type;

/* Sub-tables. */
typedef struct vantrel_troubles_api_v1 {
	int32_t version; /* 1 */
	int32_t (*get_troubles)(vantrel *context, vantrel_troubles **out);
	void (*free_troubles)(vantrel_troubles *troubles);
} vantrel_troubles_api_v1;

typedef struct vantrel_troubles_api_v2 {
	int32_t version; /* 2 */
	int32_t (*get_troubles)(vantrel *context, vantrel_troubles **out);
	void (*free_troubles)(vantrel_troubles *troubles);
} vantrel_troubles_api_v2;

typedef struct vantrel_controls_api_v3 {
	int32_t version; /* 3 */
	int32_t (*is_playing)(vantrel *context);
	int32_t (*pause)(vantrel *context);
	int32_t (*play)(vantrel *context);
	int32_t (*skip_tracks)(vantrel *context, int32_t count);
	int32_t (*get_volume)(vantrel *context);
	int32_t (*set_volume)(vantrel *context, int32_t volume);
	int32_t (*is_paused)(vantrel *context);
} vantrel_controls_api_v3;

/* VANTREL_PLAYER_CONTROL_API_1: works with a context of any table. */
typedef struct vantrel_player_control_api {
	int32_t version; /* 2 */
	int32_t (*is_playing)(vantrel *context);
	int32_t (*pause)(vantrel *context);
	int32_t (*play)(vantrel *context);
	int32_t (*skip_tracks)(vantrel *context, int32_t count);
	int32_t (*get_volume)(vantrel *context);
	int32_t (*set_volume)(vantrel *context, int32_t volume);
} vantrel_player_control_api;

typedef struct vantrel_metadata_api_v1 {
	int32_t version; /* 1 */
	int32_t (*update_metadata_config)(vantrel *context, bool download_images);
	vantrel_track_metadata_v1 *(*get_metadata_for_current_track)(vantrel *context);
	int64_t (*get_track_play_pos)(vantrel *context);
	void (*free_track_metadata)(vantrel_track_metadata_v1 *metadata);
} vantrel_metadata_api_v1;

typedef struct vantrel_metadata_api_v2 {
	int32_t version; /* 2 */
	int32_t (*update_metadata_config)(vantrel *context, bool download_images);
	vantrel_track_metadata_v2 *(*get_metadata_for_current_track)(vantrel *context);
	int64_t (*get_track_play_pos)(vantrel *context);
	vantrel_album_image *(*get_current_track_album_image)(vantrel *context);
	void (*free_track_metadata)(vantrel_track_metadata_v2 *metadata);
	void (*free_album_image)(vantrel_album_image **image);
} vantrel_metadata_api_v2;

/* No version word: the first slot is already an entry. */
typedef struct vantrel_auth_api {
	int32_t (*is_paired)(vantrel *context);
	int32_t (*initiate_pair_with_code)(vantrel *context, const char *code);
	vantrel_pair_result *(*get_pair_result)(vantrel *context);
	void (*free_pair_result)(vantrel_pair_result *result);
	vantrel_pair_result *(*pair)(vantrel *context, const char *code);
	void (*unpair)(vantrel *context);
	vantrel_soundzone *(*get_soundzone)(vantrel *context);
	void (*free_soundzone)(vantrel_soundzone *soundzone);
	int32_t (*get_auth_status)(vantrel *context);
} vantrel_auth_api;

typedef struct vantrel_options_api_v1 {
	int32_t version; /* 1 */
	vantrel_options *(*options_new)(void);
	void (*options_delete)(vantrel_options *options);
	int32_t (*set_initially_paused)(vantrel_options *options, bool paused);
	int32_t (*set_log_callback)(vantrel_options *options, vantrel_log_callback callback, void *user_data);
} vantrel_options_api_v1;

typedef struct vantrel_library_api_v1 {
	uint32_t version; /* 1 */
	int32_t (*fetch_library_sync)(vantrel *context, int32_t page_size, vantrel_library_result **out);
	int32_t (*fetch_library)(vantrel *context, int32_t page_size);
	int32_t (*get_library_status)(vantrel *context);
	int32_t (*consume_library_result)(vantrel *context, vantrel_library_result **out);
	void (*free_library)(vantrel_library_result *page);
	void (*reset_library)(vantrel *context);
	vantrel_music_source *(*get_library_item)(vantrel_library_result *page, int32_t index);
	int32_t (*get_result_count)(vantrel_library_result *page);
	int32_t (*result_has_more)(vantrel_library_result *page);
	const char *(*get_music_source_id)(vantrel_music_source *item);
	const char *(*get_music_source_name)(vantrel_music_source *item);
	int32_t (*get_music_source_type)(vantrel_music_source *item);
	const char *(*get_music_source_image_url)(vantrel_music_source *item);
	int32_t (*set_play_from)(vantrel *context, const char *source_id, int32_t source_type, int32_t immediate);
} vantrel_library_api_v1;

/* The tables. */
typedef struct vantrel_api_v2 {
	int32_t version; /* 2 */
	int32_t (*create)(vantrel_config_v2_t config, vantrel **out);
	void (*free)(vantrel *context);
	void (*free_troubles)(vantrel_troubles *troubles);
	void (*get_version)(vantrel *context, char *buffer, int32_t length);
	int32_t (*get_troubles)(vantrel *context, vantrel_troubles **out);
	int32_t (*is_running)(vantrel *context);
	void (*request_exit)(vantrel *context, int32_t code);
} vantrel_api_v2;

typedef struct vantrel_api_v3 {
	vantrel_sdk_version_t sdk_version; /* {3, 0} */
	int32_t (*create)(vantrel_config_v3_t config, vantrel **out);
	void (*free)(vantrel *context);
	void (*get_version)(vantrel *context, char *buffer, int32_t length);
	int32_t (*is_running)(vantrel *context);
	void (*request_exit)(vantrel *context, int32_t code);
	const vantrel_troubles_api_v1 *(*get_troubles_api)(void);
	const vantrel_controls_api_v3 *(*get_controls_api)(void);
	const vantrel_metadata_api_v1 *(*get_metadata_api)(void);
} vantrel_api_v3;

typedef struct vantrel_api_v4 {
	vantrel_sdk_version_t sdk_version; /* {4, 0} */
	int32_t (*create)(vantrel_config_v4_t config, vantrel **out);
	void (*free)(vantrel *context);
	void (*get_version)(vantrel *context, char *buffer, int32_t length);
	int32_t (*is_running)(vantrel *context);
	void (*request_exit)(vantrel *context, int32_t code);
	const vantrel_troubles_api_v2 *(*get_troubles_api)(void);
	const vantrel_controls_api_v3 *(*get_controls_api)(void);
	const vantrel_metadata_api_v2 *(*get_metadata_api)(void);
} vantrel_api_v4;

typedef struct vantrel_api_v5 {
	vantrel_sdk_version_t sdk_version; /* {5, 0} */
	int32_t (*create)(vantrel_config_v5_t config, vantrel **out);
	void (*free)(vantrel *context);
	void (*get_version)(vantrel *context, char *buffer, int32_t length);
	int32_t (*is_running)(vantrel *context);
	void (*request_exit)(vantrel *context, int32_t code);
	const vantrel_troubles_api_v2 *(*get_troubles_api)(void);
	const vantrel_controls_api_v3 *(*get_controls_api)(void);
	const vantrel_metadata_api_v2 *(*get_metadata_api)(void);
	const vantrel_auth_api *(*get_auth_api)(void);
	int32_t (*has_exited)(vantrel *context);
	int32_t (*create_with_log_callback)(vantrel_config_v5_t config, vantrel **out, vantrel_log_callback callback,
					    void *user_data);
	const vantrel_options_api_v1 *(*get_options_api)(void);
	int32_t (*create_with_options)(vantrel_config_v5_t config, vantrel **out, const vantrel_options *options);
	const vantrel_library_api_v1 *(*get_library_api)(void);
} vantrel_api_v5;

/* The exported data symbols. */
extern const vantrel_api_v2 VANTREL_API_2;
extern const vantrel_api_v3 VANTREL_API_ZWWNCCY5;
extern const vantrel_api_v4 VANTREL_API_43YL0Z;
extern const vantrel_api_v5 VANTREL_API_87GHV3;
extern const vantrel_player_control_api VANTREL_PLAYER_CONTROL_API_1;
/* Build number, a hyphen and the release number. */
extern const char *const VANTREL_VERSION;
extern const char *const VANTREL_BUILD;
/* 40 lower-case hexadecimal digits. */
extern const char *const VANTREL_REV;
extern const char *const VANTREL_PLATFORM_NAME;

#ifdef __cplusplus
}
#endif

#endif
