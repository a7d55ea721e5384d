# The rules of every time zone are compiled into the library from the build
# machine's tzdata, so the device's own zone files are never read.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(VANTREL_ZONEINFO_DIR /usr/share/zoneinfo CACHE PATH
    "Compiled zone database (with its tzdata.zi) built into the library")
if(NOT EXISTS ${VANTREL_ZONEINFO_DIR}/tzdata.zi)
  message(FATAL_ERROR "${VANTREL_ZONEINFO_DIR}/tzdata.zi is missing; install tzdata")
endif()

set(zone_data_cpp ${VANTREL_GENERATED_DIR}/internal_zone_data.cpp)
add_custom_command(OUTPUT ${zone_data_cpp}
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/tools/make_zone_data.py
          ${VANTREL_ZONEINFO_DIR} ${zone_data_cpp}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tools/make_zone_data.py ${VANTREL_ZONEINFO_DIR}/tzdata.zi
  COMMENT "Generating the built-in time-zone data")
target_sources(vantrel_util PRIVATE ${zone_data_cpp})

# cctz is a shared library whose zone-source hook is a weak variable that it
# binds to its own default when it is loaded before this library, so the
# library assigns the hook when it loads instead of defining it. Static links
# must keep that object file although nothing refers to it.
target_link_options(vantrel_util INTERFACE "LINKER:--undefined=qarn_install_internal_zone_source")
