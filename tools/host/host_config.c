#include "tools/host/host_config.h"

#include <json-c/json.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The refresh token's file, for the token callbacks, which take no user data. */
static const char *token_path;

static char *copy_text(const char *text)
{
	return text != NULL ? strdup(text) : NULL;
}

static void set_text(char **field, const char *text)
{
	free(*field);
	*field = copy_text(text);
}

void host_config_init(host_config *config)
{
	memset(config, 0, sizeof *config);
	config->output_sample_channels = 2;
	config->output_sample_rate = 44100;
}

void host_config_clear(host_config *config)
{
	char **texts[] = {&config->diskcache_dir,	&config->vendor_hardware_id, &config->vendor_product_name,
			  &config->vendor_secret,	&config->app_version,	     &config->token_file};
	for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i) {
		free(*texts[i]);
		*texts[i] = NULL;
	}
	token_path = NULL;
}

void host_config_set_table(host_config *config, int table)
{
	if (config->header_given)
		return;
	config->config_version = 2;
	config->sdk_version.major = table;
	config->sdk_version.minor = 0;
}

static void read_text(json_object *root, const char *key, char **field)
{
	json_object *value = NULL;
	if (!json_object_object_get_ex(root, key, &value))
		return;
	set_text(field, value != NULL ? json_object_get_string(value) : NULL);
}

static void read_int(json_object *root, const char *key, int32_t *field)
{
	json_object *value = NULL;
	if (json_object_object_get_ex(root, key, &value) && value != NULL)
		*field = json_object_get_int(value);
}

static void read_flag(json_object *root, const char *key, uint8_t *field)
{
	json_object *value = NULL;
	if (json_object_object_get_ex(root, key, &value) && value != NULL)
		*field = json_object_get_boolean(value) ? 1 : 0;
}

int host_config_read_file(host_config *config, const char *path)
{
	json_object *root = json_object_from_file(path);
	if (root == NULL || !json_object_is_type(root, json_type_object)) {
		fprintf(stderr, "vantrel-host: %s is not a JSON object\n", path);
		json_object_put(root);
		return -1;
	}
	json_object *value = NULL;
	if (json_object_object_get_ex(root, "config_version", &value)) {
		config->config_version = json_object_get_int(value);
		config->header_given = 1;
	}
	if (json_object_object_get_ex(root, "sdk_version", &value) && json_object_is_type(value, json_type_array) &&
	    json_object_array_length(value) == 2) {
		config->sdk_version.major = json_object_get_int(json_object_array_get_idx(value, 0));
		config->sdk_version.minor = json_object_get_int(json_object_array_get_idx(value, 1));
		config->header_given = 1;
	}
	read_text(root, "diskcache_dir", &config->diskcache_dir);
	read_int(root, "diskcache_max_mb", &config->diskcache_max_mb);
	read_int(root, "diskcache_remain_mb", &config->diskcache_remain_mb);
	read_int(root, "output_sample_channels", &config->output_sample_channels);
	read_int(root, "output_sample_rate", &config->output_sample_rate);
	read_text(root, "vendor_hardware_id", &config->vendor_hardware_id);
	read_text(root, "vendor_product_name", &config->vendor_product_name);
	read_text(root, "vendor_secret", &config->vendor_secret);
	read_text(root, "app_version", &config->app_version);
	read_flag(root, "disable_exception_handler", &config->disable_exception_handler);
	read_flag(root, "soft_pair", &config->soft_pair);
	read_flag(root, "streaming_only", &config->streaming_only);
	read_text(root, "token_file", &config->token_file);
	json_object_put(root);
	return 0;
}

int host_config_set_flag(host_config *config, const char *flag, const char *value)
{
	if (strcmp(flag, "--cache") == 0)
		set_text(&config->diskcache_dir, value);
	else if (strcmp(flag, "--hardware-id") == 0)
		set_text(&config->vendor_hardware_id, value);
	else if (strcmp(flag, "--product-name") == 0)
		set_text(&config->vendor_product_name, value);
	else if (strcmp(flag, "--app-version") == 0)
		set_text(&config->app_version, value);
	else if (strcmp(flag, "--token-file") == 0)
		set_text(&config->token_file, value);
	else
		return -1;
	return 0;
}

/* The stored token, or an empty text. */
static void load_token(char *buffer, int32_t capacity)
{
	if (buffer == NULL || capacity <= 0)
		return;
	buffer[0] = '\0';
	FILE *file = token_path != NULL ? fopen(token_path, "rb") : NULL;
	if (file == NULL)
		return;
	const size_t n = fread(buffer, 1, (size_t)capacity - 1, file);
	buffer[n] = '\0';
	fclose(file);
}

/* Written whole: a private temporary file renamed over the old one; an
 * empty token removes it. */
static void save_token(const char *token)
{
	if (token_path == NULL)
		return;
	if (token == NULL || token[0] == '\0') {
		if (unlink(token_path) != 0 && errno != ENOENT)
			fprintf(stderr, "vantrel-host: cannot remove the token file\n");
		return;
	}
	char temp[4096];
	if (snprintf(temp, sizeof temp, "%s.tmp", token_path) >= (int)sizeof temp)
		return;
	const int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (fd < 0)
		return;
	const size_t length = strlen(token);
	const int written = write(fd, token, length) == (ssize_t)length && fsync(fd) == 0;
	if (close(fd) != 0 || !written || rename(temp, token_path) != 0) {
		unlink(temp);
		fprintf(stderr, "vantrel-host: cannot write the token file\n");
	}
}

#define FILL_COMMON(record, config, audio)                                                                             \
	do {                                                                                                           \
		(record).audio_api_callbacks = (audio);                                                                \
		(record).diskcache_dir = (config)->diskcache_dir;                                                      \
		(record).diskcache_max_mb = (config)->diskcache_max_mb;                                                \
		(record).diskcache_remain_mb = (config)->diskcache_remain_mb;                                          \
		(record).output_sample_channels = (config)->output_sample_channels;                                    \
		(record).output_sample_rate = (config)->output_sample_rate;                                            \
		(record).vendor_hardware_id = (config)->vendor_hardware_id;                                            \
		(record).vendor_product_name = (config)->vendor_product_name;                                          \
		(record).vendor_secret = (config)->vendor_secret;                                                      \
		(record).app_version = (config)->app_version;                                                          \
	} while (0)

vantrel_config_v2_t host_config_v2(const host_config *config, vantrel_audio_callbacks *audio)
{
	vantrel_config_v2_t record;
	memset(&record, 0, sizeof record);
	record.config_version = config->config_version;
	FILL_COMMON(record, config, audio);
	return record;
}

vantrel_config_v3_t host_config_v3(const host_config *config, vantrel_audio_callbacks *audio)
{
	vantrel_config_v3_t record;
	memset(&record, 0, sizeof record);
	record.sdk_version = config->sdk_version;
	FILL_COMMON(record, config, audio);
	return record;
}

vantrel_config_v4_t host_config_v4(const host_config *config, vantrel_audio_callbacks *audio)
{
	vantrel_config_v4_t record;
	memset(&record, 0, sizeof record);
	record.sdk_version = config->sdk_version;
	FILL_COMMON(record, config, audio);
	record.disable_exception_handler = config->disable_exception_handler;
	return record;
}

vantrel_config_v5_t host_config_v5(const host_config *config, vantrel_audio_callbacks *audio)
{
	vantrel_config_v5_t record;
	memset(&record, 0, sizeof record);
	record.sdk_version = config->sdk_version;
	FILL_COMMON(record, config, audio);
	record.disable_exception_handler = config->disable_exception_handler;
	record.soft_pair = config->soft_pair;
	record.streaming_only = config->streaming_only;
	token_path = config->token_file;
	if (config->token_file != NULL) {
		record.load_refresh_token = load_token;
		record.save_refresh_token = save_token;
	}
	return record;
}
