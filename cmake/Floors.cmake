# The floors of libvantrel-1, lowest first: the one table of them, read by
# CMake and by tools/check_floors.py (the test "floors").
#
# A floor is a static library of the sources directly in its folders. USES
# names every floor whose headers a file of the floor includes, even one it
# also reaches through another; TEST_USES names the floors that only its tests
# include, which are linked into its test program alone. A floor is declared
# after every floor it uses, so the table cannot hold a cycle. Each floor's
# tests (the mirrored folders below tests/) make one test program that links
# only that floor, the floors below it, its TEST_USES and the test support. A
# new subsystem adds one line naming its folders and the floors it uses, and
# when it brings a module the registry's USES line gains it. A floor of
# headers only (an interface) is an INTERFACE library.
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
vantrel_floor(net           DIRS qarn/http qarn/socket
                            USES util log support
                            LIBS vantrel::asio vantrel::mbedtls)
vantrel_floor(track         DIRS qarn/track
                            USES util log support)
vantrel_floor(engine        DIRS qarn/engine
                            USES util support track
                            LIBS vantrel::mbedtls)
vantrel_floor(app           DIRS qarn
                            USES util log support net track engine)
vantrel_floor(request       DIRS qarn/request
                            USES util log support net app)
vantrel_floor(log_handlers  DIRS qarn/log_handlers
                            USES util log support track app request
                            TEST_USES net)
vantrel_floor(channel       DIRS qarn/channel
                            USES util support app)
vantrel_floor(collection    DIRS qarn/collection
                            USES util support track app)
vantrel_floor(playback_client DIRS qarn/playback_client
                            USES support)
vantrel_floor(track_db      DIRS qarn/track_db
                            USES util log support net track app request)
vantrel_floor(prefetch      DIRS qarn/prefetch
                            USES util track app track_db)
vantrel_floor(diskcache     DIRS qarn/diskcache
                            USES util log support net track engine app track_db prefetch)
# The playback events: what was played and how it ended.
vantrel_floor(playback_event DIRS qarn/playback_event
                            USES util log support track)
vantrel_floor(timeline      DIRS qarn/timeline
                            USES util log support net track app channel collection playback_client
                                 track_db playback_event
                            LIBS absl::flat_hash_map)
vantrel_floor(dsp           DIRS qarn/dsp
                            USES util log support engine app
                            LIBS vantrel::liquid)
vantrel_floor(graphql       DIRS qarn/graphql
                            USES util log support app request
                            TEST_USES net)
vantrel_floor(engine_fetch  DIRS qarn/engine_fetch
                            USES util log track app request
                            TEST_USES net)
vantrel_floor(collection_db DIRS qarn/collection_db
                            USES util log support track app collection track_db timeline graphql)
# The cache cleaner: it keeps what the timeline still wants.
vantrel_floor(diskcache_cleaner DIRS qarn/diskcache_cleaner
                            USES util log support net track app track_db prefetch diskcache timeline)
vantrel_floor(engine_decode DIRS qarn/engine_decode
                            USES util track
                            LIBS vantrel::vorbisidec)
# The engine the playback module drives: its queue, pump and track pipes.
vantrel_floor(engine_core   DIRS qarn/engine_core
                            USES util log support track engine app request collection prefetch
                                 diskcache timeline engine_fetch engine_decode
                            TEST_USES net)
# The playback module: its thread drives the engine, the DSP chain and the timeline.
vantrel_floor(playback      DIRS qarn/playback
                            USES util log support net track engine app request track_db prefetch
                                 diskcache playback_event timeline dsp engine_core
                            TEST_USES engine_decode)
vantrel_floor(album_image   DIRS qarn/album_image
                            USES util log support track app request track_db diskcache timeline
                            TEST_USES net)
vantrel_floor(blocked_track DIRS qarn/blocked_track
                            USES util log support track app request
                            TEST_USES net
                            LIBS absl::flat_hash_map)
# The track database module: the files and index below, driven by the
# timeline, collections, channels and the disk cache above them.
vantrel_floor(track_db_module DIRS qarn/track_db_module
                            USES util log support net track app track_db diskcache timeline
                                 collection_db diskcache_cleaner
                            TEST_USES graphql)
# The channel store and its schedule and collection channels.
vantrel_floor(channel_db    DIRS qarn/channel_db
                            USES util log support app channel track_db timeline graphql collection_db
                            TEST_USES net collection request)
# The prefetch planner: the next track the engine downloads into the cache.
# Its tests run it beside the real track database module.
vantrel_floor(prefetch_planner DIRS qarn/prefetch_planner
                            USES util log support track app channel collection track_db prefetch
                                 diskcache timeline
                            TEST_USES track_db_module)
# The built-in module table: every floor that brings a module.
vantrel_floor(registry      DIRS qarn/registry
                            USES app request log_handlers diskcache timeline dsp collection_db
                                 diskcache_cleaner playback album_image blocked_track track_db_module
                                 channel_db prefetch_planner
                            TEST_USES util track)

# The render host: the whole player offline, from Ogg files into a WAV file
# (vantrel-render); a program of its own, no part of the library.
vantrel_floor(render        DIRS tools/render
                            USES util log track engine app collection track_db diskcache playback_event
                                 timeline collection_db engine_decode engine_core registry
                            TEST_USES net
                            TOOL)

# The tests' shared helpers (captured logs, loopback peers): linked by every
# test program, never part of the library.
vantrel_floor(test_support  DIRS tests/support
                            USES util log
                            LIBS GTest::gtest
                            TEST_ONLY)
