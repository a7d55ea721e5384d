# libvantrel-1: the floors of cmake/Floors.cmake, each a static library that
# the tests and benchmarks link, and together the shipped shared library (which
# exports only the host's function tables).

set(VANTREL_GENERATED_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${VANTREL_GENERATED_DIR})

# vantrel_floor(<name> DIRS <folder>... [USES <floor>...] [TEST_USES <floor>...]
#               [LIBS <library>...] [TEST_ONLY | TOOL])
# Makes the static library vantrel_<name> of the sources directly in the
# folders; the floors of TEST_USES are linked into its test program only
# (tests/CMakeLists.txt). A TEST_ONLY floor is made only with the tests and is
# no part of the library; a TOOL floor (a program of the project's own, built
# beside the library) is always made and is no part of it either.
# The external headers most units include are parsed once, into a
# precompiled header every floor reuses: a fifth of a unit's time under
# clang at -O0, a tenth of GCC's at -O2 and at -O0. Only external headers
# (and the lowest floor's JSON header): a floor's header in it would let a
# floor below use it unseen by the floors check. The floors' code is
# position-independent (it makes the shared library), the test programs'
# is not, so they have their own, with these headers and gtest's and gmock's
# (tests/CMakeLists.txt). The benchmarks, a unit each of a few headers, keep
# none: one of GCC's took more than it saved them.
set(VANTREL_PCH_HEADERS
    <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <deque> <filesystem> <fstream> <functional>
    <future> <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <variant>
    <vector> <absl/functional/any_invocable.h> <asio/io_context.hpp> <asio/ip/tcp.hpp> <fmt/format.h>
    <fmt/printf.h> <json-c/json.h> [["util/nlohmann_json.h"]] [["protos/module-data/module_data.pb.h"]])
# vantrel_pch_headers(<target>): <target> makes the precompiled header of
# VANTREL_PCH_HEADERS (and any it is given after them) for the targets of its
# code model and flags, which reuse it.
function(vantrel_pch_headers target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE vantrel_protos fmt::fmt json-c::json-c nlohmann_json::nlohmann_json
                        vantrel::asio)
  target_precompile_headers(${target} PRIVATE ${ARGN} ${VANTREL_PCH_HEADERS})
endfunction()
if(TARGET vantrel_protos)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pch.cpp CONTENT "\n")
  add_library(vantrel_pch STATIC ${CMAKE_BINARY_DIR}/pch.cpp)
  vantrel_pch_headers(vantrel_pch)
endif()

function(vantrel_floor name)
  cmake_parse_arguments(PARSE_ARGV 1 floor "TEST_ONLY;TOOL" "" "DIRS;USES;TEST_USES;LIBS")
  if(floor_TEST_ONLY AND NOT VANTREL_BUILD_TESTS)
    return()
  endif()
  set(sources)
  foreach(dir IN LISTS floor_DIRS)
    file(GLOB dir_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
    if(floor_TOOL)
      # The program's main() is its own target's; the tests link the rest.
      list(FILTER dir_sources EXCLUDE REGEX "/main\\.cpp$")
    endif()
    list(APPEND sources ${dir_sources})
  endforeach()
  list(TRANSFORM floor_USES PREPEND vantrel_)
  if(sources)
    add_library(vantrel_${name} STATIC ${sources})
    target_include_directories(vantrel_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(vantrel_${name} PUBLIC ${floor_USES} ${floor_LIBS})
    if(TARGET vantrel_pch)
      target_precompile_headers(vantrel_${name} REUSE_FROM vantrel_pch)
    endif()
  else()
    add_library(vantrel_${name} INTERFACE)
    target_include_directories(vantrel_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(vantrel_${name} INTERFACE ${floor_USES} ${floor_LIBS})
  endif()
  set_property(TARGET vantrel_${name} PROPERTY VANTREL_FLOOR_DIRS ${floor_DIRS})
  set_property(TARGET vantrel_${name} PROPERTY VANTREL_FLOOR_TEST_USES ${floor_TEST_USES})
  if(floor_TOOL)
    set_property(GLOBAL APPEND PROPERTY VANTREL_TOOL_FLOORS ${name})
  elseif(NOT floor_TEST_ONLY)
    set_property(GLOBAL APPEND PROPERTY VANTREL_FLOORS ${name})
    if(sources)
      set_property(GLOBAL APPEND PROPERTY VANTREL_FLOORS_WITH_OBJECTS ${name})
    endif()
  endif()
endfunction()

include(Floors)
# The audio nodes and the decoder's interleave run a loop over every sample.
# They never read floating-point exception flags: without them the compiler
# may turn their float comparisons into vector selects, which gives the same
# samples faster. GCC at -O2 vectorizes only loops whose trip count it knows,
# so these floors take its full cost model: a run's length is known only at
# run time.
foreach(sample_floor IN ITEMS vantrel_dsp vantrel_engine_decode)
  if(TARGET ${sample_floor})
    target_compile_options(${sample_floor} PRIVATE -fno-trapping-math
                           $<$<CXX_COMPILER_ID:GNU>:-fvect-cost-model=dynamic>)
  endif()
endforeach()

# Generated sources and headers go to the floors that own them.
foreach(cmake_part IN ITEMS BuildRevision TimeZoneData CaBundle WebAssets)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/${cmake_part}.cmake)
    include(${cmake_part})
  endif()
endforeach()

get_property(VANTREL_FLOORS GLOBAL PROPERTY VANTREL_FLOORS)
get_property(floors_with_objects GLOBAL PROPERTY VANTREL_FLOORS_WITH_OBJECTS)

# Everything: every floor, for the benchmarks and the programs over the whole
# library.
add_library(vantrel_all INTERFACE)
set(floor_objects)
foreach(floor IN LISTS VANTREL_FLOORS)
  target_link_libraries(vantrel_all INTERFACE vantrel_${floor})
endforeach()
foreach(floor IN LISTS floors_with_objects)
  list(APPEND floor_objects $<TARGET_OBJECTS:vantrel_${floor}>)
endforeach()
add_library(vantrel-1 SHARED ${floor_objects})
# The floors' objects are all given; the link brings only their libraries.
target_link_libraries(vantrel-1 PRIVATE vantrel_all)
set_target_properties(vantrel-1 PROPERTIES OUTPUT_NAME vantrel-1)
# Only the host's tables are exported. The library stays mapped after the
# host's dlclose: its dependencies keep what it registered with them at load
# (protobuf's descriptor pool would refuse the same files again on a reload)
# and its one-time allocations would leak with every load.
# Clang's sanitizer runtimes are linked into the program that loads the
# library, not into the library.
if(NOT (CMAKE_BUILD_TYPE STREQUAL "Sanitize" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
  target_link_options(vantrel-1 PRIVATE -Wl,--no-undefined)
endif()
target_link_options(vantrel-1 PRIVATE -Wl,-z,nodelete
                    -Wl,--version-script=${PROJECT_SOURCE_DIR}/vantrelapi/exports.map)
set_target_properties(vantrel-1 PROPERTIES LINK_DEPENDS ${PROJECT_SOURCE_DIR}/vantrelapi/exports.map)
