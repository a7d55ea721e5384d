#pragma once

// The documents of the catalogue operations: each is the fragments it uses
// followed by the operation, joined by one blank. Their operation and
// fragment names, variables, arguments, directives and fields are what the
// back end and the reply readers rely on.

#include <string>

namespace qarn {

// playlistFields, then query MusicLibrary.
const std::string &catalogue_music_library_document();
// playlistFields, trackFields, then query Collection.
const std::string &catalogue_collection_document();
// trackFields, then query Tracks.
const std::string &catalogue_tracks_document();
const std::string &catalogue_schedule_document();
const std::string &catalogue_collection_stats_document();

} // namespace qarn
