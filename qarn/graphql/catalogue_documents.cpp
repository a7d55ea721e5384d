/*
 * Assembles the GraphQL texts of the catalogue queries from shared fragments and one query each.
 * Every accessor builds its string on the first call and then returns a reference to that same
 * static string. Fragments read variables such as $market that the query has to declare, so a new
 * variable in a fragment must be added to each query that spreads it, and to the variables sent
 * with it.
 */
#include "qarn/graphql/catalogue_documents.h"

namespace qarn {
namespace {

// Written without layout: every byte goes over the network with each query.

constexpr const char *playlist_fields_fragment =
	"fragment playlistFields on Playlist{"
	"id name presentAs snapshot "
	"presets{playbackMode}"
	"display{image{sizes{teaser}}}"
	"trackStatistics(market:$market){total}"
	"}";

// Adjacent literals join with nothing between them, so a piece ending in a name needs its trailing
// space: without it "title" and "album" would become titlealbum. Braces and parentheses separate
// by themselves.
constexpr const char *track_fields_fragment =
	"fragment trackFields on Track{"
	"id title "
	"album{id title}"
	"display{colors{primary{hex}secondary{hex}}image{size(height:$imageHeight,width:$imageWidth)}}"
	"artists{id name}"
	"durationMs explicit isAvailable(market:$market)recognizability isrc"
	"}";

// A false include flag removes that connection from the reply altogether, so a reader must expect
// the member to be absent.
constexpr const char *music_library_query =
	"query MusicLibrary($accountId:ID!,$includePlaylists:Boolean!,$playlistsFirst:Int!,$playlistsAfter:String,"
	"$includeSchedules:Boolean!,$schedulesFirst:Int!,$schedulesAfter:String,$market:IsoCountry!){"
	"account(id:$accountId){musicLibrary{"
	"playlists(first:$playlistsFirst,after:$playlistsAfter)@include(if:$includePlaylists){"
	"pageInfo{hasNextPage endCursor}edges{node{...playlistFields}}}"
	"schedules(first:$schedulesFirst,after:$schedulesAfter)@include(if:$includeSchedules){"
	"pageInfo{hasNextPage endCursor}edges{node{id name display{image{sizes{teaser}}}}}}"
	"}}}";

// The page information belongs to the tracks, so the playlist's header fields come again with each
// page.
constexpr const char *collection_query =
	"query Collection($collectionId:ID!,$market:IsoCountry!,$first:Int!,$imageHeight:Int!,$imageWidth:Int!,"
	"$after:String){"
	"playlist(id:$collectionId){...playlistFields "
	"tracks(market:$market,first:$first,after:$after){"
	"pageInfo{hasNextPage endCursor}edges{node{...trackFields}}}"
	"}}";

// There is no paging here: one reply carries the whole list.
constexpr const char *tracks_query =
	"query Tracks($trackIds:[ID!]!,$market:IsoCountry!,$imageHeight:Int!,$imageWidth:Int!){"
	"tracks(ids:$trackIds,market:$market){...trackFields}"
	"}";

// The collections field has no selection of its own, so it yields plain values and not objects.
constexpr const char *schedule_query =
	"query Schedule($scheduleId:ID!){"
	"schedule(id:$scheduleId){name updatedAt display{image{placeholder}}"
	"slots{id rrule start duration updatedAt collections}}"
	"}";

constexpr const char *collection_stats_query =
	"query CollectionStats($collectionId:ID!,$market:IsoCountry!){"
	"playlist(id:$collectionId){trackStatistics(market:$market){explicit playable playableDuration totalDuration}}"
	"}";

} // namespace

const std::string &catalogue_music_library_document()
{
	// Add only fragments the query spreads, as GraphQL validation rejects unused ones.
	static const std::string document = std::string(playlist_fields_fragment) + " " + music_library_query;
	return document;
}

const std::string &catalogue_collection_document()
{
	// Both fragments are needed: playlistFields for the header, trackFields for the nodes of the
	// track page.
	static const std::string document =
		std::string(playlist_fields_fragment) + " " + track_fields_fragment + " " + collection_query;
	return document;
}

const std::string &catalogue_tracks_document()
{
	static const std::string document = std::string(track_fields_fragment) + " " + tracks_query;
	return document;
}

const std::string &catalogue_schedule_document()
{
	static const std::string document = schedule_query;
	return document;
}

const std::string &catalogue_collection_stats_document()
{
	static const std::string document = collection_stats_query;
	return document;
}

} // namespace qarn
