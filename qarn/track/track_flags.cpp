#include "qarn/track/track_flags.h"

namespace qarn {

const name_table<uint64_t> &track_flag_names()
{
	using namespace track_flag;
	static const name_table<uint64_t> table{
		{
			{OFFLINE, "Cached"},
			{DANGLING, "Dangling"},
			{DIRTY, "Dirty"},
			{DEL, "Del"},
			{KEEP_DOWNLOAD, "KeepDownload"},
			{PREFETCHED, "Pref"},
			{EXPLICIT, "Explicit"},
			{PERMA_FAIL, "PermaFail"},
			{IMAGE_DOWNLOADED, "Img"},
			{IMAGE_DOWNLOADING, "DownloadImg"},
			{OLD_CHANNEL, "OldChan"},
			{IMG_FAIL, "ImgFail"},
			{UNLICENSED, "Unlicensed"},
			{SYNC_DIRTY, "SyncDirty"},
			{REMOVE_DOWNLOAD, "RemoveDownload"},
			{UNAVAILABLE, "Unavailable"},
			{OUTDATED, "Outdated"},
			{PENDING_ETAG_CHECK, "PendingCheck"},
			{DOWNLOAD_UNAVAILABLE, "DownloadUnavailable"},
		},
		0,
		"",
	};
	return table;
}

std::string track_flags_to_string(uint64_t flags)
{
	std::string text;
	for (const auto &[mask, name] : track_flag_names().entries) {
		if ((flags & mask) == 0)
			continue;
		if (!text.empty())
			text += ' ';
		text += name;
	}
	return text;
}

} // namespace qarn
