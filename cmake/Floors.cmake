# The floors of libvantrel-1, lowest first: the one table of them, read by
# CMake and by tools/check_floors.py.
#
# A floor is a static library of the sources directly in its folders. Its
# code may include the floors it USES and, through them, theirs; nothing of a
# floor above. Each floor's tests (the mirrored folders below tests/) make one
# test program that links only that floor, its floors below and the test
# support. A new subsystem adds one line naming its folders and the floors it
# uses, and when it brings a module the registry's USES line gains it. A
# floor of headers only (an interface) is an INTERFACE library.
#
#             floor         folders                         floors it uses
vantrel_floor(util          DIRS util
                            LIBS Threads::Threads ZLIB::ZLIB fmt::fmt nlohmann_json::nlohmann_json
                                 json-c::json-c absl::strings absl::str_format vantrel::cctz)
vantrel_floor(log           DIRS qarn/log                   USES util
                            LIBS vantrel::concurrentqueue)
vantrel_floor(support       DIRS qarn/util proto-util protos
                                                            USES log
                            LIBS vantrel_protos protobuf::libprotobuf prometheus-cpp::core)
vantrel_floor(net           DIRS qarn/http qarn/socket      USES support
                            LIBS vantrel::asio vantrel::mbedtls)
vantrel_floor(engine        DIRS qarn/engine                USES util track
                            LIBS vantrel::mbedtls)
vantrel_floor(app           DIRS qarn                       USES net engine)
vantrel_floor(request       DIRS qarn/request               USES app)
vantrel_floor(track         DIRS qarn/track                 USES support)
vantrel_floor(log_handlers  DIRS qarn/log_handlers          USES request track)
vantrel_floor(channel       DIRS qarn/channel               USES app)
vantrel_floor(collection    DIRS qarn/collection            USES app track)
vantrel_floor(playback_client DIRS qarn/playback_client     USES support)
vantrel_floor(track_db      DIRS qarn/track_db              USES app track request)
vantrel_floor(prefetch      DIRS qarn/prefetch              USES track_db)
vantrel_floor(diskcache     DIRS qarn/diskcache             USES track_db prefetch)
# The playback events: what was played and how it ended.
vantrel_floor(playback_event DIRS qarn/playback_event       USES track)
vantrel_floor(timeline      DIRS qarn/timeline              USES track_db channel collection playback_client
                                                                 playback_event
                            LIBS absl::flat_hash_map)
vantrel_floor(dsp           DIRS qarn/dsp                   USES app engine
                            LIBS vantrel::liquid)
vantrel_floor(graphql       DIRS qarn/graphql               USES request)
vantrel_floor(engine_fetch  DIRS qarn/engine_fetch          USES request)
vantrel_floor(collection_db DIRS qarn/collection_db          USES timeline graphql)
# The cache cleaner: it keeps what the timeline still wants.
vantrel_floor(diskcache_cleaner DIRS qarn/diskcache_cleaner USES diskcache timeline)
vantrel_floor(engine_decode DIRS qarn/engine_decode         USES engine
                            LIBS vantrel::vorbisidec)
# The engine the playback module drives: its queue, pump and track pipes.
vantrel_floor(engine_core   DIRS qarn/engine_core           USES engine_decode engine_fetch diskcache timeline)
# The playback module: its thread drives the engine, the DSP chain and the timeline.
vantrel_floor(playback      DIRS qarn/playback              USES engine_core dsp timeline)
vantrel_floor(album_image   DIRS qarn/album_image           USES diskcache request timeline)
vantrel_floor(blocked_track DIRS qarn/blocked_track         USES request track
                            LIBS absl::flat_hash_map)
# The track database module: the files and index below, driven by the
# timeline, collections, channels and the disk cache above them.
vantrel_floor(track_db_module DIRS qarn/track_db_module     USES diskcache collection_db diskcache_cleaner)
# The channel store and its schedule and collection channels.
vantrel_floor(channel_db    DIRS qarn/channel_db            USES collection_db)
# The prefetch planner: the next track the engine downloads into the cache.
# Its tests run it beside the real track database module.
vantrel_floor(prefetch_planner DIRS qarn/prefetch_planner    USES diskcache timeline track_db_module)
# The websocket client (RFC 6455 over the socket stack, frames by wslay) and
# GraphQL subscriptions over it (graphql-transport-ws).
vantrel_floor(websocket     DIRS qarn/websocket             USES app
                            LIBS vantrel::wslay)
vantrel_floor(graphql_ws    DIRS qarn/graphql_ws            USES websocket)
# The built-in module table: every floor that brings a module.
vantrel_floor(registry      DIRS qarn/registry              USES log_handlers diskcache timeline dsp album_image collection_db diskcache_cleaner
                                                                 blocked_track playback track_db_module channel_db
                                                                 prefetch_planner)

# The render host: the whole player offline, from Ogg files into a WAV file
# (vantrel-render); a program of its own, no part of the library.
vantrel_floor(render        DIRS tools/render               USES registry   TOOL)

# The tests' shared helpers (captured logs, loopback peers): linked by every
# test program, never part of the library.
vantrel_floor(test_support  DIRS tests/support              USES log  TEST_ONLY
                            LIBS GTest::gtest)
