#pragma once

// The bodies of the collection pages: one of the player's own collections
// with its facts and track rows, the manual queue, and the buttons that rows
// of several pages share. Application thread; the
// collections and the track database are read without locks.

#include "qarn/webserver_pages/page_peers.h"

#include <cstdint>
#include <memory>
#include <string>

namespace qarn {

class qarn_collection;

// "PlayNowFrom" and "PlayNextFrom": play the collection from the track at index.
void print_play_from_cell(std::string &out, const std::string &collection_id, int32_t index,
			  const std::string &track_id);
// Two cells: "Play Now" and "Play Next" from the channel of id and type, then
// "Download" and "Delete" of it.
void print_channel_buttons(std::string &out, const std::string &type, const std::string &id);
// "QueueTrackNow", "QueueTrack", "BlockTrack", "UnblockTrack".
void print_track_buttons(std::string &out, const std::string &track_id);

void render_collection_html(const page_peers &peers, std::string &out, const std::shared_ptr<qarn_collection> &collection);
void render_queue_collection_html(const page_peers &peers, std::string &out);

} // namespace qarn
