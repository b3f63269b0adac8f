# Precompiled headers: the heavy headers (the standard library, nlohmann-json, Asio, GoogleTest)
# are compiled once per build directory and reused by every C++ target, new ones included:
# mirn_precompile_headers() runs once every target exists. A target gets the set that matches what
# it compiles against (its compile-time usage requirements), as a header that is not used still
# costs time to load; the targets of tests/ that link GoogleTest get it too. GCC only;
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON turns it off.
#
# A precompiled header is only used where it was made with the same code-generation flags, so
# targets built as position-independent code (the engine layer and its pieces) keep parsing the
# headers. A header GCC refuses is parsed as text with a warning (-Winvalid-pch), never an error.

set(mirn_pch_std
    <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring>
    <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <string>
    <string_view> <system_error> <thread> <utility> <variant> <vector>)
set(mirn_pch_json ${mirn_pch_std} <nlohmann/json.hpp>)
set(mirn_pch_asio ${mirn_pch_json} <asio.hpp>)
set(mirn_pch_libs_std "")
set(mirn_pch_libs_json nlohmann_json::nlohmann_json)
set(mirn_pch_libs_asio nlohmann_json::nlohmann_json asio)
# -pthread (GTK's pkg-config flags carry it) defines a macro the C library's headers test, so
# every user of a header and the header itself are compiled with it. GCC 12 does not keep a
# header's diagnostic pragmas in a precompiled header: libstdc++ turns these warnings off around
# its string code, which then warns wherever it is inlined.
set(mirn_pch_options -pthread -Winvalid-pch -Wno-error=invalid-pch -Wno-array-bounds
    -Wno-stringop-overflow -Wno-stringop-overread)

# The targets whose usage requirements `target` compiles with: what it links and, through them,
# their public and interface links (a static library's private links are only linked).
function(mirn_compile_closure target out)
  get_target_property(queue ${target} LINK_LIBRARIES)
  set(seen "")
  while(queue)
    list(POP_FRONT queue item)
    if(item MATCHES "^\\$<LINK_ONLY:" OR item IN_LIST seen OR NOT TARGET ${item})
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(libs ${item} INTERFACE_LINK_LIBRARIES)
    if(libs)
      list(APPEND queue ${libs})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Whether `target` compiles C++ sources that may share a header made without -fPIC.
function(mirn_pch_eligible target out)
  set(${out} FALSE PARENT_SCOPE)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
  get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  get_target_property(headers ${target} PRECOMPILE_HEADERS)
  if(pic OR reused OR headers)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\.cpp$")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# The target that makes the header set `set`, with GoogleTest added if `gtest`, and compiled with
# the tests' own options (MIRN_TEST_COMPILE_OPTIONS) if `tests`; made on first use (with the
# compiler launcher `launcher` of the caller). A header made with other optimisation options than
# its user is not only refused: GCC 12 may crash on it, so tests/ and the rest never share one.
function(mirn_pch_owner set gtest tests out)
  set(owner mirn_pch_${set})
  set(headers ${mirn_pch_${set}})
  set(libs ${mirn_pch_libs_${set}})
  if(gtest)
    string(APPEND owner _gtest)
    list(APPEND headers <gtest/gtest.h>)
    list(APPEND libs GTest::gtest)
  endif()
  if(tests)
    string(APPEND owner _tests)
  endif()
  if(NOT TARGET ${owner})
    set(stub ${CMAKE_BINARY_DIR}/generated/pch/pch.cpp)
    file(CONFIGURE OUTPUT ${stub} CONTENT "// Only the precompiled header is made from here.\n")
    add_library(${owner} OBJECT ${stub})
    target_link_libraries(${owner} PRIVATE ${libs})
    target_compile_options(${owner} PRIVATE ${mirn_pch_options})
    if(tests)
      target_compile_options(${owner} PRIVATE ${MIRN_TEST_COMPILE_OPTIONS})
    endif()
    target_precompile_headers(${owner} PRIVATE ${headers})
    set_property(TARGET ${owner} PROPERTY CXX_COMPILER_LAUNCHER "${launcher}")
  endif()
  set(${out} ${owner} PARENT_SCOPE)
endfunction()

function(mirn_precompile_headers)
  if(CMAKE_DISABLE_PRECOMPILE_HEADERS OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  # ccache caches nothing that uses a precompiled header unless told that the header's macros
  # and time stamps are not its business; its own setting is kept and extended.
  set(launcher ${CMAKE_CXX_COMPILER_LAUNCHER})
  set(program "")
  if(launcher)
    list(GET launcher 0 program)
  endif()
  if(program MATCHES "ccache$")
    execute_process(COMMAND ${program} --get-config sloppiness OUTPUT_VARIABLE sloppiness
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    string(REGEX REPLACE "^,+" "" sloppiness "${sloppiness},pch_defines,time_macros")
    set(launcher env CCACHE_SLOPPINESS=${sloppiness} ${launcher})
  endif()
  mirn_targets_under(${PROJECT_SOURCE_DIR} targets)  # cmake/Layout.cmake
  foreach(target IN LISTS targets)
    mirn_pch_eligible(${target} eligible)
    if(NOT eligible)
      continue()
    endif()
    mirn_compile_closure(${target} closure)
    set(set std)
    if("asio" IN_LIST closure)
      set(set asio)
    elseif("nlohmann_json::nlohmann_json" IN_LIST closure)
      set(set json)
    endif()
    # tests/ (its CMakeLists.txt gives every target there the tests' own compile options); GoogleTest
    # only there, and only where it is linked, as its definitions must match the header's.
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(tests_dir ${PROJECT_SOURCE_DIR}/tests)
    cmake_path(IS_PREFIX tests_dir "${source_dir}" tests)
    set(gtest FALSE)
    if(tests AND "GTest::gtest" IN_LIST closure)
      set(gtest TRUE)
    endif()
    mirn_pch_owner(${set} ${gtest} ${tests} owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER "${launcher}")
    target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${mirn_pch_options}>")
    # The header is C++: C sources of the target parse their own headers, outside the unity
    # files (CMake cannot give a C unity file a C++ header made by another target).
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
      if(source MATCHES "\\.c$")
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir})
        set_source_files_properties(${source} TARGET_DIRECTORY ${target}
                                    PROPERTIES SKIP_PRECOMPILE_HEADERS ON
                                               SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
endfunction()
