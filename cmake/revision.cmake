# Writes the source revision header at build time, so every build records the commit it was made
# from (a configure-time value would go stale with the next commit). Run with -DSOURCE_DIR=,
# -DOUTPUT= and -DOVERRIDE= (a revision set on the cmake command line, or empty). The file is
# rewritten only when the revision changed, so nothing recompiles otherwise.
set(revision "${OVERRIDE}")
if(revision STREQUAL "")
  execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
                  OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE failed)
  if(failed)
    set(revision "")
  endif()
endif()
string(TOLOWER "${revision}" revision)
if(revision MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]")
  string(SUBSTRING "${revision}" 0 12 revision)
else()
  set(revision "000000000000")
endif()
set(text "#pragma once\n\n// Generated at build time by cmake/revision.cmake.\n\nnamespace build_config {\n\ninline constexpr char BUILD_REVISION[] = \"${revision}\";\n\n}  // namespace build_config\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
