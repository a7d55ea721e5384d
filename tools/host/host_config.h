/*
 * The host's configuration record, filled from a JSON file and flags and
 * laid out for the table version in use. A text given as JSON null, or never
 * given, is a null pointer in the record.
 *
 * JSON keys: the record's field names ("diskcache_dir", "vendor_secret", ...),
 * plus "config_version" and "sdk_version" ([major, minor]) to override the
 * header, and "token_file" (version 5: where the refresh token is kept).
 */
#ifndef TOOLS_HOST_HOST_CONFIG_H
#define TOOLS_HOST_HOST_CONFIG_H

#include "vantrelapi/vantrel.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct host_config {
	int32_t config_version;
	vantrel_sdk_version_t sdk_version;
	int header_given;
	char *diskcache_dir;
	int32_t diskcache_max_mb;
	int32_t diskcache_remain_mb;
	int32_t output_sample_channels;
	int32_t output_sample_rate;
	char *vendor_hardware_id;
	char *vendor_product_name;
	char *vendor_secret;
	char *app_version;
	uint8_t disable_exception_handler;
	uint8_t soft_pair;
	uint8_t streaming_only;
	char *token_file;
} host_config;

void host_config_init(host_config *config);
void host_config_clear(host_config *config);
/* The header of the table, unless the file gave one. */
void host_config_set_table(host_config *config, int table);
/* 0, or -1 (with a message on standard error) for a file that cannot be read. */
int host_config_read_file(host_config *config, const char *path);
/* --cache, --hardware-id, --product-name, --app-version; -1 for another flag. */
int host_config_set_flag(host_config *config, const char *flag, const char *value);

vantrel_config_v2_t host_config_v2(const host_config *config, vantrel_audio_callbacks *audio);
vantrel_config_v3_t host_config_v3(const host_config *config, vantrel_audio_callbacks *audio);
vantrel_config_v4_t host_config_v4(const host_config *config, vantrel_audio_callbacks *audio);
vantrel_config_v5_t host_config_v5(const host_config *config, vantrel_audio_callbacks *audio);

#ifdef __cplusplus
}
#endif

#endif
