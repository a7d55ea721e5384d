#include "vantrelapi/host_config.h"

#include <fmt/format.h>

namespace qarn {
namespace {

std::optional<std::string> text_of(const char *text)
{
	if (text == nullptr)
		return std::nullopt;
	return std::string(text);
}

template <class Record> host_config common_fields(const Record &record, int32_t table_version)
{
	host_config out;
	out.table_version = table_version;
	out.audio_api_callbacks = record.audio_api_callbacks;
	out.diskcache_dir = text_of(record.diskcache_dir);
	out.diskcache_max_mb = record.diskcache_max_mb;
	out.diskcache_remain_mb = record.diskcache_remain_mb;
	out.output_sample_channels = record.output_sample_channels;
	out.output_sample_rate = record.output_sample_rate;
	out.vendor_hardware_id = text_of(record.vendor_hardware_id);
	out.vendor_product_name = text_of(record.vendor_product_name);
	out.vendor_secret = text_of(record.vendor_secret);
	out.app_version = text_of(record.app_version);
	return out;
}

// Digits not starting with 0, a full stop, digits, and nothing else.
bool is_number_dot_number(const std::string &text)
{
	const size_t dot = text.find('.');
	if (dot == std::string::npos || dot == 0 || dot + 1 == text.size() || text[0] == '0')
		return false;
	for (size_t i = 0; i < text.size(); ++i)
		if (i != dot && (text[i] < '0' || text[i] > '9'))
			return false;
	return true;
}

// The line every refusal of versions 3 to 5 ends with.
int32_t refuse(const host_config &config, std::FILE *out, const std::string &message, int32_t code)
{
	std::fprintf(out, "%s\n", message.c_str());
	if (config.table_version >= 3)
		std::fprintf(out, "Config is invalid. Can't create vantrel context.\n");
	return code;
}

} // namespace

host_config host_config_of(const vantrel_config_v2_t &record)
{
	host_config out = common_fields(record, 2);
	out.config_version = record.config_version;
	return out;
}

host_config host_config_of(const vantrel_config_v3_t &record)
{
	host_config out = common_fields(record, 3);
	out.sdk_version = record.sdk_version;
	return out;
}

host_config host_config_of(const vantrel_config_v4_t &record)
{
	host_config out = common_fields(record, 4);
	out.sdk_version = record.sdk_version;
	out.disable_exception_handler = record.disable_exception_handler != 0;
	return out;
}

host_config host_config_of(const vantrel_config_v5_t &record)
{
	host_config out = common_fields(record, 5);
	out.sdk_version = record.sdk_version;
	out.disable_exception_handler = record.disable_exception_handler != 0;
	out.soft_pair = record.soft_pair != 0;
	out.streaming_only = record.streaming_only != 0;
	out.load_refresh_token = record.load_refresh_token;
	out.save_refresh_token = record.save_refresh_token;
	return out;
}

std::string vantrel_version_text(const vantrel_sdk_version_t &version)
{
	return fmt::format("{}.{}", version.major, version.minor);
}

bool is_present(const host_config &config, const std::optional<std::string> &text)
{
	return text.has_value() && (config.table_version == 2 || !text->empty());
}

int32_t check_version_header(int32_t table_version, int32_t config_version, std::FILE *out)
{
	if (config_version == table_version)
		return VANTREL_CREATE_OK;
	std::fprintf(out, "Non matching config_version header %d vs %d\n", config_version, table_version);
	return VANTREL_CREATE_BAD_VERSION;
}

int32_t check_version_header(int32_t table_version, const vantrel_sdk_version_t &sdk_version, std::FILE *out)
{
	const std::string given = vantrel_version_text(sdk_version);
	const std::string own = vantrel_version_text({table_version, 0});
	if (given == own)
		return VANTREL_CREATE_OK;
	host_config header;
	header.table_version = table_version;
	return refuse(header, out, fmt::format("Non matching sdk_version header {} vs {}", given, own),
		      VANTREL_CREATE_BAD_VERSION);
}

int32_t check_host_config(const host_config &config, std::FILE *out)
{
	const int32_t v = config.table_version;
	if (v <= 4 && !is_present(config, config.vendor_hardware_id))
		return refuse(config, out, "No vendor hardware id.", VANTREL_CREATE_NO_HARDWARE_ID);
	if (!is_present(config, config.vendor_product_name))
		return refuse(config, out, "No vendor product name.", VANTREL_CREATE_NO_PRODUCT_NAME);
	if (v <= 3 && !is_present(config, config.vendor_secret))
		return refuse(config, out, "No vendor secret.", VANTREL_CREATE_NO_VENDOR_SECRET);
	if (!is_present(config, config.app_version))
		return refuse(config, out, v == 5 ? "No app version." : "No platform version.",
			      VANTREL_CREATE_NO_APP_VERSION);
	if (v >= 3 && !is_number_dot_number(*config.app_version))
		return refuse(config, out,
			      "Incorrect format of app version. It should be number.number, see header file for more info.",
			      VANTREL_CREATE_BAD_APP_VERSION);
	if (!is_present(config, config.diskcache_dir))
		std::fprintf(out, "No diskcache directory. Default ./cache will be used.\n");
	if (config.diskcache_max_mb <= 0)
		std::fprintf(out, "No diskcache max size. Default 5 120 MB will be used.\n");
	if (v == 5 && config.output_sample_channels != 2)
		return refuse(config, out, "Only stereo (2 channels) is supported in this version of the SDK.",
			      VANTREL_CREATE_NOT_STEREO);
	return VANTREL_CREATE_OK;
}

} // namespace qarn
