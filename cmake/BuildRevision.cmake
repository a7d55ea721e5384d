# The source revision baked into the library; 40 zeros outside a git checkout.
set(VANTREL_SOURCE_REVISION "0000000000000000000000000000000000000000")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    OUTPUT_VARIABLE git_revision OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE git_result ERROR_QUIET)
  if(git_result EQUAL 0 AND git_revision MATCHES "^[0-9a-f]+$")
    set(VANTREL_SOURCE_REVISION ${git_revision})
  endif()
endif()
file(CONFIGURE OUTPUT ${VANTREL_GENERATED_DIR}/build_revision.h
  CONTENT "#pragma once\n#define VANTREL_SOURCE_REVISION \"${VANTREL_SOURCE_REVISION}\"\n")
# Only the build identity reads it.
target_include_directories(vantrel_app PRIVATE ${VANTREL_GENERATED_DIR})
