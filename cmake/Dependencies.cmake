# Every dependency is a Debian package installed by scripts/setup.sh.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(json-c REQUIRED)
find_package(absl REQUIRED)
find_package(Protobuf REQUIRED)
find_package(prometheus-cpp CONFIG REQUIRED COMPONENTS core)

find_library(CCTZ_LIBRARY NAMES cctz REQUIRED)
find_path(CCTZ_INCLUDE_DIR cctz/time_zone.h REQUIRED)
add_library(vantrel::cctz INTERFACE IMPORTED)
target_link_libraries(vantrel::cctz INTERFACE ${CCTZ_LIBRARY})
target_include_directories(vantrel::cctz INTERFACE ${CCTZ_INCLUDE_DIR})

find_library(MBEDTLS_LIBRARY NAMES mbedtls REQUIRED)
find_library(MBEDX509_LIBRARY NAMES mbedx509 REQUIRED)
find_library(MBEDCRYPTO_LIBRARY NAMES mbedcrypto REQUIRED)
add_library(vantrel::mbedtls INTERFACE IMPORTED)
target_link_libraries(vantrel::mbedtls INTERFACE ${MBEDTLS_LIBRARY} ${MBEDX509_LIBRARY} ${MBEDCRYPTO_LIBRARY})

find_path(CONCURRENTQUEUE_INCLUDE_DIR concurrentqueue/concurrentqueue.h REQUIRED)
add_library(vantrel::concurrentqueue INTERFACE IMPORTED)
target_include_directories(vantrel::concurrentqueue INTERFACE ${CONCURRENTQUEUE_INCLUDE_DIR})

find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(vantrel::asio INTERFACE IMPORTED)
target_include_directories(vantrel::asio INTERFACE ${ASIO_INCLUDE_DIR})
# Every unit, not only those that use asio, is compiled with its settings:
# asio is in the precompiled headers that every floor reuses, and GCC uses
# one only where the macros its headers test are defined alike.
add_compile_definitions(ASIO_STANDALONE ASIO_NO_DEPRECATED)

find_library(LIQUID_LIBRARY NAMES liquid REQUIRED)
find_path(LIQUID_INCLUDE_DIR liquid/liquid.h REQUIRED)
add_library(vantrel::liquid INTERFACE IMPORTED)
target_link_libraries(vantrel::liquid INTERFACE ${LIQUID_LIBRARY})
target_include_directories(vantrel::liquid INTERFACE ${LIQUID_INCLUDE_DIR})
# Ogg Vorbis decoding without floating point: tremor over libogg.
pkg_check_modules(VORBISIDEC REQUIRED IMPORTED_TARGET vorbisidec ogg)
add_library(vantrel::vorbisidec INTERFACE IMPORTED)
target_link_libraries(vantrel::vorbisidec INTERFACE PkgConfig::VORBISIDEC)

# The local web interface's embedded HTTP and websocket server.
find_library(CIVETWEB_LIBRARY NAMES civetweb REQUIRED)
find_path(CIVETWEB_INCLUDE_DIR civetweb.h REQUIRED)
add_library(vantrel::civetweb INTERFACE IMPORTED)
target_link_libraries(vantrel::civetweb INTERFACE ${CIVETWEB_LIBRARY})
target_include_directories(vantrel::civetweb INTERFACE ${CIVETWEB_INCLUDE_DIR})

# Websocket framing for the GraphQL subscriptions and the push channel.
find_library(WSLAY_LIBRARY NAMES wslay REQUIRED)
find_path(WSLAY_INCLUDE_DIR wslay/wslay.h REQUIRED)
add_library(vantrel::wslay INTERFACE IMPORTED)
target_link_libraries(vantrel::wslay INTERFACE ${WSLAY_LIBRARY})
target_include_directories(vantrel::wslay INTERFACE ${WSLAY_INCLUDE_DIR})
