#include "corvo-state/session_service.h"

#include "corvo-state/message_conversions.h"
#include "corvo-state/module_missing.h"
#include "proto-util/time_convert.h"
#include "qarn/channel/channel_interface.h"
#include "qarn/channel/channel_store_interface.h"
#include "qarn/config.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/upgrade/upgrade_corvo.h"

#include <google/protobuf/util/message_differencer.h>

using google::protobuf::util::MessageDifferencer;
using namespace qarn;

namespace corvo_state {

namespace {

// The device errors the host is shown, by the id it knows them by.
const std::pair<int32_t, int32_t> shown_errors[] = {
	{DEVICE_ERROR_DISKCACHE_LOW, 2},
	{DEVICE_ERROR_DISKCACHE_CRITICALLY_LOW, 3},
};

int32_t shown_error_id(int32_t code) noexcept
{
	for (const auto &[device_code, id] : shown_errors)
		if (device_code == code)
			return id;
	return 0;
}

// Replaces cached with fresh when they differ; true when it did.
template <class Message>
bool refresh(Message &cached, const Message &fresh)
{
	if (MessageDifferencer::Equals(cached, fresh))
		return false;
	cached.CopyFrom(fresh);
	return true;
}

// The zone's playing channel as the messages describe a source; only its
// id while the channel is not in the store.
void fill_play_from(PlaybackSource &out, const std::string &channel_id, qarn_channel_store_interface &channels)
{
	const std::shared_ptr<qarn_channel_interface> channel = channels.get_channel(channel_id);
	if (!channel) {
		out.set_id(channel_id);
		return;
	}
	fill_playback_source_from_channel(out, *channel, qarn_now());
}

} // namespace

void session_service::fill(int32_t state, session_result &out) const
{
	SubscribeSessionResponse &r = out.response();
	switch (state) {
	case SESSION_STATE_TOKEN:
		r.mutable_token()->set_token(token_);
		break;
	case SESSION_STATE_PAIR_RESULT:
		*r.mutable_pair_result() = pair_result_;
		break;
	case SESSION_STATE_SOFT_PAIR_REFRESH_TOKEN:
		r.mutable_soft_pair_refresh_token()->set_token(soft_pair_refresh_token_);
		break;
	case SESSION_STATE_IS_PAIRED:
		r.mutable_is_paired()->set_is_paired(is_paired_);
		break;
	case SESSION_STATE_APP_VERSION_UPDATE:
		r.mutable_app_version_update()->set_version(app_version_);
		r.mutable_app_version_update()->set_uri(app_uri_);
		break;
	case SESSION_STATE_ERRORS: {
		ErrorsResponse *errors = r.mutable_errors();
		errors->clear_errors();
		for (const auto &[id, error] : errors_)
			*errors->add_errors() = error;
		break;
	}
	case SESSION_STATE_ACCOUNT:
		*r.mutable_account() = account_;
		break;
	case SESSION_STATE_LOCATION:
		*r.mutable_location() = location_;
		break;
	case SESSION_STATE_SOUND_ZONE:
		*r.mutable_sound_zone() = sound_zone_;
		break;
	case SESSION_STATE_DEVICE:
		*r.mutable_device() = device_;
		break;
	case SESSION_STATE_VERSIONS:
		*r.mutable_versions() = versions_;
		break;
	default:
		return;
	}
	out.add(state);
}

ret_t session_service::get_token(session_result &out)
{
	if (!peers_.auth)
		return module_missing("unable to get auth module", QARN_FFL);
	std::string token = peers_.auth->get_qarn_access_token().value_or(std::string());
	if (token != token_) {
		token_ = std::move(token);
		fill(SESSION_STATE_TOKEN, out);
	}
	return {};
}

ret_t session_service::get_is_paired(session_result &out)
{
	if (!peers_.auth)
		return module_missing("unable to get auth module", QARN_FFL);
	const bool paired = peers_.auth->is_paired();
	if (paired != is_paired_) {
		is_paired_ = paired;
		fill(SESSION_STATE_IS_PAIRED, out);
	}
	return {};
}

ret_t session_service::get_app_version_update(session_result &out)
{
	if (!peers_.upgrade)
		return module_missing("unable to get upgrade module", QARN_FFL);
	if (peers_.upgrade->get_available_version() == app_version_)
		return {};
	app_version_ = peers_.upgrade->get_available_version();
	app_uri_ = peers_.upgrade->get_upgrade_link();
	fill(SESSION_STATE_APP_VERSION_UPDATE, out);
	return {};
}

ret_t session_service::get_errors(session_result &out)
{
	if (!peers_.errors)
		return module_missing("unable to get error_set module", QARN_FFL);
	std::map<int32_t, Error> fresh;
	peers_.errors->for_each_error_code([&](int32_t code, const std::string &name, const qarn_error_t &entry) {
		const int32_t id = shown_error_id(code);
		if (id == 0)
			return;
		Error &error = fresh[id];
		error.set_id(id);
		error.set_name(name);
		error.set_message(entry.info);
		to_timestamp(entry.occurred_at, *error.mutable_occurred_at());
		error.set_resolved(entry.resolved);
	});
	const bool same = fresh.size() == errors_.size() &&
			  std::equal(fresh.begin(), fresh.end(), errors_.begin(), [](const auto &a, const auto &b) {
				  return a.first == b.first && MessageDifferencer::Equals(a.second, b.second);
			  });
	if (same)
		return {};
	errors_ = std::move(fresh);
	fill(SESSION_STATE_ERRORS, out);
	return {};
}

void session_service::update_error(const qarn_event_error_info &info, bool resolved, session_result &out)
{
	const int32_t id = shown_error_id(info.code);
	if (id == 0)
		return;
	Error error;
	error.set_id(id);
	error.set_name(info.name);
	error.set_message(info.message);
	to_timestamp(info.occurred_at, *error.mutable_occurred_at());
	error.set_resolved(resolved);
	if (auto it = errors_.find(id); it != errors_.end() && MessageDifferencer::Equals(it->second, error))
		return;
	errors_[id] = std::move(error);
	fill(SESSION_STATE_ERRORS, out);
}

ret_t session_service::get_versions(session_result &out)
{
	if (!peers_.session)
		return module_missing("unable to get session module", QARN_FFL);
	if (!peers_.auth)
		return module_missing("unable to get auth module", QARN_FFL);
	const qarn_config &config = peers_.session->get_config();
	VersionsResponse fresh;
	fresh.set_app_version(config.get_string("app_version", "version", nullptr, std::string()));
	fresh.set_corvo_version(config.get_string("corvo_version", "version", nullptr, std::string()));
	fresh.set_build(config.get_string("corvo_version", "build", nullptr, std::string()));
	fresh.set_rev(config.get_string("corvo_version", "rev", nullptr, std::string()));
	fresh.set_release(config.get_string("corvo_version", "release", nullptr, std::string()));
	fresh.set_is_unsupported(peers_.auth->is_unsupported());
	if (refresh(versions_, fresh))
		fill(SESSION_STATE_VERSIONS, out);
	return {};
}

ret_t session_service::get_account(session_result &out)
{
	if (!peers_.zone_records)
		return module_missing("unable to get sound zone module", QARN_FFL);
	if (!peers_.session)
		return module_missing("unable to get session module", QARN_FFL);
	const soundzone_records records = peers_.zone_records();
	const qarn_config &config = peers_.session->get_config();
	AccountResponse fresh;
	fresh.set_id(records.account.id);
	fresh.set_business_name(records.account.business_name);
	fresh.set_business_type(records.account.business_type);
	const int32_t tier = records.account.tier;
	fresh.set_tier(tier >= TIER_1 && tier <= TIER_4 ? static_cast<Tier>(tier) : TIER_UNSPECIFIED);
	AccountSettings *settings = fresh.mutable_settings();
	settings->set_filter_explicit(config.get_bool("filter_explicit", nullptr, false));
	settings->set_restrict_block_tracks(config.get_bool("restrict_block_tracks", nullptr, false));
	settings->set_restrict_discover_music(config.get_bool("restrict_discover_music", nullptr, false));
	settings->set_restrict_edit_music(config.get_bool("restrict_edit_music", nullptr, false));
	if (refresh(account_, fresh))
		fill(SESSION_STATE_ACCOUNT, out);
	return {};
}

ret_t session_service::get_location(session_result &out)
{
	if (!peers_.zone_records)
		return module_missing("unable to get sound zone module", QARN_FFL);
	const soundzone_records records = peers_.zone_records();
	LocationResponse fresh;
	fresh.set_id(records.location.id);
	fresh.set_name(records.location.name);
	fresh.set_account(records.account.id);
	fresh.set_country(records.location.iso_country);
	fresh.set_timezone(records.zone.timezone);
	if (refresh(location_, fresh))
		fill(SESSION_STATE_LOCATION, out);
	return {};
}

ret_t session_service::get_device(session_result &out)
{
	if (!peers_.zone_records)
		return module_missing("unable to get sound zone module", QARN_FFL);
	if (!peers_.session)
		return module_missing("unable to get session module", QARN_FFL);
	const soundzone_records records = peers_.zone_records();
	DeviceResponse fresh;
	fresh.set_id(records.device.id_qarn);
	fresh.set_label(records.device.label);
	fresh.set_description(records.device.description);
	fresh.set_account(records.account.id);
	fresh.set_location(records.location.id);
	fresh.set_soundzone(records.zone.id);
	if (refresh(device_, fresh))
		fill(SESSION_STATE_DEVICE, out);
	return {};
}

ret_t session_service::get_sound_zone(session_result &out)
{
	if (!peers_.zone_records)
		return module_missing("unable to get sound zone module", QARN_FFL);
	if (!peers_.session)
		return module_missing("unable to get session module", QARN_FFL);
	if (!peers_.channels)
		return module_missing("unable to get channel db module", QARN_FFL);
	const soundzone_records records = peers_.zone_records();
	const qarn_config &config = peers_.session->get_config();
	SoundZoneResponse fresh;
	fresh.set_id(records.zone.id);
	fresh.set_name(records.zone.name);
	fresh.set_account(records.account.id);
	fresh.set_location(records.location.id);
	fresh.set_device(records.device.id_qarn);
	const bool staff_control = config.get_bool("staff_control", nullptr, false);
	// The access code lets staff control the zone: it is handed out only
	// while the zone allows that.
	if (staff_control)
		fresh.set_remote_code(records.zone.remote_access_code);
	fill_play_from(*fresh.mutable_play_from(), records.zone.channel_id, *peers_.channels);
	SoundZoneSettings *settings = fresh.mutable_settings();
	settings->set_bitrate(to_bit_rate(config.get_string("bitrate", nullptr, std::string())));
	settings->set_crossfade(config.get_bool("crossfade", nullptr, false));
	settings->set_crossfade_length(config.get_int("crossfade_length", nullptr, 0));
	settings->set_default_volume(config.get_int("default_volume", nullptr, 0));
	settings->set_diskcache_max_mb(config.get_int("diskcache_max_mb", nullptr, 0));
	settings->set_mono(config.get_bool("mono", nullptr, false));
	settings->set_staff_control(staff_control);
	settings->set_volume_eq(config.get_bool("volume_eq", nullptr, false));
	settings->set_crossfade_on_skip(config.get_bool("crossfade_on_skip", nullptr, false));
	if (refresh(sound_zone_, fresh))
		fill(SESSION_STATE_SOUND_ZONE, out);
	return {};
}

ret_t session_service::init()
{
	session_result discarded;
	ret_t result = get_token(discarded);
	result = ret_chain(result, get_is_paired(discarded));
	result = ret_chain(result, get_app_version_update(discarded));
	result = ret_chain(result, get_errors(discarded));
	result = ret_chain(result, get_versions(discarded));
	result = ret_chain(result, get_account(discarded));
	result = ret_chain(result, get_location(discarded));
	result = ret_chain(result, get_sound_zone(discarded));
	return ret_chain(result, get_device(discarded));
}

std::unique_ptr<state_result> session_service::build_state(const std::set<int32_t> &states)
{
	static constexpr int32_t initial[] = {
		SESSION_STATE_ERRORS,  SESSION_STATE_APP_VERSION_UPDATE, SESSION_STATE_IS_PAIRED,
		SESSION_STATE_SOFT_PAIR_REFRESH_TOKEN, SESSION_STATE_TOKEN, SESSION_STATE_ACCOUNT,
		SESSION_STATE_LOCATION, SESSION_STATE_SOUND_ZONE, SESSION_STATE_DEVICE,
		SESSION_STATE_VERSIONS,
	};
	auto result = std::make_unique<session_result>();
	const bool all = states.contains(SESSION_STATE_ALL);
	for (int32_t state : initial)
		if (all || states.contains(state))
			fill(state, *result);
	return result;
}

} // namespace corvo_state
