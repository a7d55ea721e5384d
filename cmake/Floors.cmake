# The floors of libvantrel-1, lowest first: the one table of them, read by
# CMake and by tools/check_floors.py (the test "floors").
#
# A floor is a static library of the sources directly in its folders. USES
# names every floor whose headers a file of the floor includes, even one it
# also reaches through another; TEST_USES names the floors that only its
# tests include (or that the test helpers of other floors they include
# bring), which are linked into its test program alone and may lie above it.
# A floor is declared after every floor it uses, so the table cannot hold a
# cycle. Each floor's tests (the mirrored folders below tests/) make one test
# program that links only that floor, the floors below it, its TEST_USES and
# the test support. A new subsystem adds one line naming its folders and the
# floors it uses, and when it brings a module the registry's USES line gains
# it. A floor of headers only (an interface) is an INTERFACE library.
#
#             floor         folders
#                           floors it uses
vantrel_floor(util          DIRS util
                            TEST_USES log
                            LIBS Threads::Threads ZLIB::ZLIB fmt::fmt nlohmann_json::nlohmann_json
                                 json-c::json-c absl::strings absl::str_format vantrel::cctz)
vantrel_floor(log           DIRS qarn/log
                            USES util
                            LIBS vantrel::concurrentqueue)
vantrel_floor(support       DIRS qarn/util proto-util protos
                            USES util log
                            LIBS vantrel_protos protobuf::libprotobuf prometheus-cpp::core)
# The modules that the framework and every floor reach through an interface
# only: session, device errors, authentication, sound zone, scrobbler,
# playback plan, crash reporter and metrics. Headers only; each interface
# names its module's slot for find<T>().
vantrel_floor(interfaces    DIRS qarn/interfaces
                            USES util support)
vantrel_floor(net           DIRS qarn/http qarn/socket
                            USES util log support
                            LIBS vantrel::asio vantrel::mbedtls)
vantrel_floor(track         DIRS qarn/track
                            USES util log support)
vantrel_floor(engine        DIRS qarn/engine
                            USES util support track
                            LIBS vantrel::mbedtls)
vantrel_floor(app           DIRS qarn
                            USES util log support interfaces net track engine
                            TEST_USES session health)
vantrel_floor(request       DIRS qarn/request
                            USES util log support interfaces net app
                            TEST_USES session health)
# The session with the device error set and the troubles, which reports
# device errors to the back end through the request layer. Only the
# registry and the tests name it.
vantrel_floor(session       DIRS qarn/session
                            USES util log support interfaces net app request
                            TEST_USES health timeline)
vantrel_floor(log_handlers  DIRS qarn/log_handlers
                            USES util log support interfaces track app request
                            TEST_USES net session health)
vantrel_floor(channel       DIRS qarn/channel
                            USES util support interfaces app)
vantrel_floor(collection    DIRS qarn/collection
                            USES util log support track app)
vantrel_floor(playback_client DIRS qarn/playback_client
                            USES util support)
vantrel_floor(track_db      DIRS qarn/track_db
                            USES util log support interfaces net track app request
                            TEST_USES session health)
vantrel_floor(prefetch      DIRS qarn/prefetch
                            USES util track app track_db)
vantrel_floor(diskcache     DIRS qarn/diskcache
                            USES util log support interfaces net track engine app track_db prefetch
                            TEST_USES session health)
# The playback events: what was played and how it ended.
vantrel_floor(playback_event DIRS qarn/playback_event
                            USES util log support track)
vantrel_floor(timeline      DIRS qarn/timeline
                            USES util log support interfaces net track app channel collection playback_client
                                 track_db playback_event
                            TEST_USES session health
                            LIBS absl::flat_hash_map)
vantrel_floor(dsp           DIRS qarn/dsp
                            USES util log support interfaces engine app
                            TEST_USES session health
                            LIBS vantrel::liquid)
vantrel_floor(graphql       DIRS qarn/graphql
                            USES util log support interfaces app request
                            TEST_USES net session health)
vantrel_floor(engine_fetch  DIRS qarn/engine_fetch
                            USES util log interfaces net track app request)
vantrel_floor(collection_db DIRS qarn/collection_db
                            USES util log support interfaces track app request collection track_db timeline graphql
                            TEST_USES session health)
# The cache cleaner: it keeps what the timeline still wants.
vantrel_floor(diskcache_cleaner DIRS qarn/diskcache_cleaner
                            USES util log support interfaces net track app track_db prefetch diskcache
                                 timeline
                            TEST_USES session health)
vantrel_floor(engine_decode DIRS qarn/engine_decode
                            USES util track
                            LIBS vantrel::vorbisidec)
# The engine the playback module drives: its queue, pump and track pipes.
vantrel_floor(engine_core   DIRS qarn/engine_core
                            USES util log support interfaces track engine app request collection prefetch
                                 diskcache timeline engine_fetch engine_decode
                            TEST_USES net session health)
# The playback module: its thread drives the engine, the DSP chain and the timeline.
vantrel_floor(playback      DIRS qarn/playback
                            USES util log support interfaces net track engine app request track_db prefetch
                                 diskcache playback_event timeline dsp engine_core
                            TEST_USES session health engine_decode auth)
vantrel_floor(album_image   DIRS qarn/album_image
                            USES util log support interfaces track app request track_db diskcache timeline
                            TEST_USES net session health)
vantrel_floor(blocked_track DIRS qarn/blocked_track
                            USES util log support interfaces track app request
                            TEST_USES net session health
                            LIBS absl::flat_hash_map)
# The track database module: the files and index below, driven by the
# timeline, collections, channels and the disk cache above them.
vantrel_floor(track_db_module DIRS qarn/track_db_module
                            USES util log support interfaces net track app request track_db diskcache timeline
                                 collection_db diskcache_cleaner
                            TEST_USES session health graphql engine)
# The channel store and its schedule and collection channels.
vantrel_floor(channel_db    DIRS qarn/channel_db
                            USES util log support interfaces app request channel track_db timeline graphql
                                 collection_db
                            TEST_USES net session health collection)
# The sound zone: the device, account, location and zone records of the back
# end, applied to the configuration, the channel and the time zone, and the
# device's reports.
vantrel_floor(soundzone     DIRS qarn/soundzone
                            USES util log support interfaces track app request session channel track_db prefetch
                                 diskcache timeline channel_db
                            TEST_USES net health)
# The prefetch planner: the next track the engine downloads into the cache.
# Its tests run it beside the real track database module.
vantrel_floor(prefetch_planner DIRS qarn/prefetch_planner
                            USES util log support interfaces track app channel collection track_db prefetch
                                 diskcache timeline
                            TEST_USES session health track_db_module)
# The authentication module: the sign-in, the access token, the pairing and
# the server's clock; a refusal clears the zone's content below it. Only the
# registry and the tests name it.
vantrel_floor(auth          DIRS qarn/auth
                            USES util log support interfaces app request timeline collection_db channel_db
                            TEST_USES session health)
# The health monitor, the crash reporter and the metric collector: they
# watch and report on the floors below. Only the registry and the tests
# name them.
vantrel_floor(health        DIRS qarn/health
                            USES util log support interfaces net app request log_handlers channel track_db dsp
                                 collection_db
                            TEST_USES session)
# The websocket client (RFC 6455 over the socket stack, frames by wslay), the
# server's half of a stream on a socket of the web server, and GraphQL
# subscriptions over the client (graphql-transport-ws).
vantrel_floor(websocket     DIRS qarn/websocket
                            USES util log support interfaces net app
                            TEST_USES session health
                            LIBS vantrel::wslay)
vantrel_floor(graphql_ws    DIRS qarn/graphql_ws
                            USES util log net websocket
                            TEST_USES app session health)
# The messages of the remote playback service: plans, sessions, replies,
# live events and the GraphQL fragments that ask for them.
vantrel_floor(playback_messages DIRS qarn/playback_messages
                            USES util support net playback_client)
# The clients of the remote playback service: its control and playback
# endpoints and the live connection.
vantrel_floor(playback_api  DIRS qarn/playback_api
                            USES util log support interfaces net app request playback_event graphql websocket
                                 graphql_ws playback_messages
                            TEST_USES session health)
# The feature flags, fetched and acknowledged over GraphQL.
vantrel_floor(flags         DIRS qarn/flags
                            USES util log support interfaces app request graphql
                            TEST_USES net session health)
# The self-upgrade check: the latest build of the builds service and the
# configuration level that comes with it.
vantrel_floor(upgrade       DIRS qarn/upgrade
                            USES util log support interfaces app request
                            TEST_USES net session health)
# The push channel: its connection to the push service over the websocket
# client, the push protocol, subscriptions, the handlers of pushed changes,
# pings, web requests and commands, and the player-state document.
vantrel_floor(pusher_client DIRS qarn/pusher_client
                            USES util log support interfaces net app request websocket channel collection_db
                                 channel_db timeline
                            TEST_USES session health track_db webserver webserver_handlers engine_decode playback)
# The scrobbler: every played entry reported once, through the scrobbled-
# tracks service or the playback service's event reports.
vantrel_floor(scrobbler     DIRS qarn/scrobbler
                            USES util log support interfaces app request collection_db playback_event timeline
                                 playback_api
                            TEST_USES net session health playback_messages)
# The playback plan: the remote playback service's plan as the timeline's
# future, the live connection that follows it and the reports back.
vantrel_floor(playback_plan DIRS qarn/playback_plan
                            USES util log support interfaces app request track_db timeline collection_db
                                 playback_messages playback_api
                            TEST_USES track session health engine_decode playback
                            LIBS absl::flat_hash_map)
# The state services: the playback, sequencing and session services behind
# the exported tables, with their method dispatch and subscriptions.
vantrel_floor(corvo_state   DIRS corvo-state
                            USES util log support interfaces track app channel timeline engine_core playback dsp
                                 channel_db soundzone upgrade collection_db album_image diskcache track_db net
                            TEST_USES session health engine_decode auth)
# The managers of the exported tables: the bounded blocking call across to
# the application thread, the last error, and the controls, metadata,
# troubles and authentication managers over the state services, and the
# library browsing manager over the catalogue API.
vantrel_floor(api_managers  DIRS vantrelapi/managers
                            USES util log support interfaces app graphql corvo_state
                            TEST_USES net playback session health engine_decode auth)
# The local web interface: the embedded server with its route table and
# event stream, and the handlers module with its views and commands.
vantrel_floor(webserver     DIRS qarn/webserver
                            USES util log interfaces net app websocket
                            TEST_USES session health
                            LIBS vantrel::civetweb vantrel::mbedtls)
# The HTML pages of the local web interface: the page frame with its player
# bar and the renderers of every page, over the modules they show.
vantrel_floor(webserver_pages DIRS qarn/webserver_pages
                            USES util log interfaces track app log_handlers track_db diskcache timeline playback_plan
                                 webserver
                                 net support graphql channel prefetch playback_event collection_db channel_db
                            TEST_USES session health webserver_handlers request engine_decode playback track_db_module)
vantrel_floor(webserver_handlers DIRS qarn/webserver_handlers
                            USES util log support interfaces net track app request log_handlers track_db diskcache
                                 timeline album_image playback_plan webserver webserver_pages
                                 prefetch collection_db channel_db
                            TEST_USES session health)
# The built-in module table: every floor that brings a module.
vantrel_floor(registry      DIRS qarn/registry
                            USES app request session health log_handlers diskcache timeline dsp collection_db
                                 diskcache_cleaner playback album_image blocked_track track_db_module
                                 channel_db prefetch_planner flags upgrade soundzone auth pusher_client scrobbler
                                 playback_plan webserver webserver_handlers
                            TEST_USES util track)

# The host's function tables: the record checks, the player context and its
# engine thread, the audio bridge and the host's log callback.
vantrel_floor(vantrelapi    DIRS vantrelapi
                            USES util log support interfaces engine app request registry corvo_state api_managers)

# The render host: the whole player offline, from Ogg files into a WAV file
# (vantrel-render); a program of its own, no part of the library.
vantrel_floor(render        DIRS tools/render
                            USES util log interfaces track engine app collection track_db diskcache
                                 playback_event timeline collection_db engine_decode engine_core registry
                            TEST_USES net session
                            TOOL)

# The tests' shared helpers (captured logs, loopback peers): linked by every
# test program, never part of the library.
vantrel_floor(test_support  DIRS tests/support
                            USES util log
                            LIBS GTest::gtest
                            TEST_ONLY)
