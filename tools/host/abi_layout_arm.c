/*
 * The host ABI's layout on the device (32-bit ARM, every slot 4 bytes):
 * compiled by the device's C compiler only, it fails when a table or record
 * of vantrelapi/vantrel.h leaves its byte offsets.
 */
#include "vantrelapi/vantrel.h"

#include <stddef.h>

#if !defined(__arm__) || UINTPTR_MAX != 0xffffffffu
#error "the layout check is for the 32-bit ARM device"
#endif

#define AT(type, field, offset) _Static_assert(offsetof(type, field) == (offset), #type "." #field)
#define SIZE(type, size) _Static_assert(sizeof(type) == (size), "sizeof " #type)

SIZE(vantrel_sdk_version_t, 8);

SIZE(vantrel_api_v2, 32);
AT(vantrel_api_v2, version, 0);
AT(vantrel_api_v2, create, 4);
AT(vantrel_api_v2, free, 8);
AT(vantrel_api_v2, free_troubles, 12);
AT(vantrel_api_v2, get_version, 16);
AT(vantrel_api_v2, get_troubles, 20);
AT(vantrel_api_v2, is_running, 24);
AT(vantrel_api_v2, request_exit, 28);

#define V3_SLOTS(type)                                                                                                 \
	AT(type, sdk_version.major, 0);                                                                                \
	AT(type, sdk_version.minor, 4);                                                                                \
	AT(type, create, 8);                                                                                           \
	AT(type, free, 12);                                                                                            \
	AT(type, get_version, 16);                                                                                     \
	AT(type, is_running, 20);                                                                                      \
	AT(type, request_exit, 24);                                                                                    \
	AT(type, get_troubles_api, 28);                                                                                \
	AT(type, get_controls_api, 32);                                                                                \
	AT(type, get_metadata_api, 36)

SIZE(vantrel_api_v3, 40);
V3_SLOTS(vantrel_api_v3);
SIZE(vantrel_api_v4, 40);
V3_SLOTS(vantrel_api_v4);
SIZE(vantrel_api_v5, 64);
V3_SLOTS(vantrel_api_v5);
AT(vantrel_api_v5, get_auth_api, 40);
AT(vantrel_api_v5, has_exited, 44);
AT(vantrel_api_v5, create_with_log_callback, 48);
AT(vantrel_api_v5, get_options_api, 52);
AT(vantrel_api_v5, create_with_options, 56);
AT(vantrel_api_v5, get_library_api, 60);

SIZE(vantrel_player_control_api, 28);
AT(vantrel_player_control_api, is_playing, 4);
AT(vantrel_player_control_api, set_volume, 24);
SIZE(vantrel_controls_api_v3, 32);
AT(vantrel_controls_api_v3, is_paused, 28);
SIZE(vantrel_troubles_api_v1, 12);
SIZE(vantrel_troubles_api_v2, 12);
SIZE(vantrel_metadata_api_v1, 20);
SIZE(vantrel_metadata_api_v2, 28);
AT(vantrel_metadata_api_v2, get_current_track_album_image, 16);
SIZE(vantrel_auth_api, 36);
AT(vantrel_auth_api, is_paired, 0);
AT(vantrel_auth_api, get_auth_status, 32);
SIZE(vantrel_options_api_v1, 20);
SIZE(vantrel_library_api_v1, 60);
AT(vantrel_library_api_v1, set_play_from, 56);

SIZE(vantrel_audio_callbacks, 24);
AT(vantrel_audio_callbacks, write, 12);
AT(vantrel_audio_callbacks, set_volume, 20);

#define RECORD_SLOTS(type, base)                                                                                       \
	AT(type, audio_api_callbacks, (base) + 4);                                                                     \
	AT(type, reserved, (base) + 8);                                                                                \
	AT(type, diskcache_dir, (base) + 12);                                                                          \
	AT(type, diskcache_max_mb, (base) + 16);                                                                       \
	AT(type, diskcache_remain_mb, (base) + 20);                                                                    \
	AT(type, output_sample_channels, (base) + 24);                                                                 \
	AT(type, output_sample_rate, (base) + 28);                                                                     \
	AT(type, vendor_hardware_id, (base) + 32);                                                                     \
	AT(type, vendor_product_name, (base) + 36);                                                                    \
	AT(type, vendor_secret, (base) + 40);                                                                          \
	AT(type, app_version, (base) + 44)

SIZE(vantrel_config_v2_t, 48);
AT(vantrel_config_v2_t, config_version, 0);
RECORD_SLOTS(vantrel_config_v2_t, 0);
SIZE(vantrel_config_v3_t, 52);
AT(vantrel_config_v3_t, sdk_version, 0);
RECORD_SLOTS(vantrel_config_v3_t, 4);
SIZE(vantrel_config_v4_t, 56);
RECORD_SLOTS(vantrel_config_v4_t, 4);
AT(vantrel_config_v4_t, disable_exception_handler, 52);
SIZE(vantrel_config_v5_t, 64);
RECORD_SLOTS(vantrel_config_v5_t, 4);
AT(vantrel_config_v5_t, disable_exception_handler, 52);
AT(vantrel_config_v5_t, soft_pair, 53);
AT(vantrel_config_v5_t, streaming_only, 54);
AT(vantrel_config_v5_t, load_refresh_token, 56);
AT(vantrel_config_v5_t, save_refresh_token, 60);

SIZE(vantrel_options, 12);
AT(vantrel_options, log_callback, 4);
AT(vantrel_options, log_user_data, 8);
SIZE(vantrel_trouble, 20);
SIZE(vantrel_troubles, 8);
SIZE(vantrel_album_image, 16);
SIZE(vantrel_track_metadata_v1, 32);
AT(vantrel_track_metadata_v1, album_image, 28);
SIZE(vantrel_track_metadata_v2, 36);
AT(vantrel_track_metadata_v2, album_image_url, 28);
AT(vantrel_track_metadata_v2, reserved_flag, 32);
SIZE(vantrel_pair_result, 12);
SIZE(vantrel_soundzone, 8);

/* A translation unit must declare something. */
typedef int vantrel_abi_layout_checked;
