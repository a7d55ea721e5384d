# libvantrel-1: one object library compiled once, linked both as the shipped
# shared library and as a static archive that the tests and benchmarks use
# (the shared library exports only the host's function tables).
set(VANTREL_SOURCE_DIRS util qarn vantrelapi corvo-state proto-util)
set(vantrel_sources)
foreach(dir IN LISTS VANTREL_SOURCE_DIRS)
  file(GLOB_RECURSE dir_sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.c)
  list(APPEND vantrel_sources ${dir_sources})
endforeach()

add_library(vantrel_objects OBJECT ${vantrel_sources})
target_include_directories(vantrel_objects PUBLIC
  ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(vantrel_objects PUBLIC
  Threads::Threads ZLIB::ZLIB fmt::fmt nlohmann_json::nlohmann_json json-c::json-c
  absl::strings absl::str_format protobuf::libprotobuf
  prometheus-cpp::core
  vantrel::cctz vantrel::mbedtls vantrel::concurrentqueue vantrel::asio)
if(TARGET vantrel_protos)
  target_link_libraries(vantrel_objects PUBLIC vantrel_protos)
endif()
# Generated sources (built-in data blobs) are added by the units that own them.
set(VANTREL_GENERATED_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${VANTREL_GENERATED_DIR})
foreach(cmake_part IN ITEMS BuildRevision TimeZoneData CaBundle)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/${cmake_part}.cmake)
    include(${cmake_part})
  endif()
endforeach()

add_library(vantrel_static STATIC $<TARGET_OBJECTS:vantrel_objects>)
target_link_libraries(vantrel_static PUBLIC vantrel_objects)

add_library(vantrel-1 SHARED $<TARGET_OBJECTS:vantrel_objects>)
target_link_libraries(vantrel-1 PRIVATE vantrel_objects)
set_target_properties(vantrel-1 PROPERTIES OUTPUT_NAME vantrel-1)
target_link_options(vantrel-1 PRIVATE -Wl,--no-undefined)
