# Helpers that keep the build files short: sources are collected per folder,
# tests (*_test.cpp) sit beside what they test, benchmarks end in *_bench.cpp.
include(GoogleTest)

# kiv_collect_sources(<out-var> <dir>): the library sources below <dir>.
function(kiv_collect_sources out dir)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER all EXCLUDE REGEX "_(test|bench)\\.cpp$")
  list(FILTER all EXCLUDE REGEX "/testing/")
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# Which tests to build: all, or only the test files that hold a *Concurrent*
# suite (the thread-sanitizer run needs no others).
set(KIV_TESTS "all" CACHE STRING "Test binaries to build: all or concurrent")
set_property(CACHE KIV_TESTS PROPERTY STRINGS all concurrent)
if(NOT KIV_TESTS MATCHES "^(all|concurrent)$")
  message(FATAL_ERROR "KIV_TESTS must be all or concurrent")
endif()

# Precompiled headers: the standard library, fmt and nlohmann-json (and, for
# tests, GoogleTest) parsed once per target family instead of once per source;
# 15 to 35 percent less compile time per source. Off by default: with a
# precompiled <string>, GCC 12 no longer treats the inlined library code as a
# system header and -Warray-bounds reports false out-of-bounds copies in
# std::string code, depending on the file and the checkout path. With KIV_PCH
# (or KIV_UNITY_TESTS, below) that one warning stays a warning; the sanitizer
# builds, which check every access at run time, use them, and the normal build
# keeps the warning an error.
# Only headers that define no platform macros belong here (no X11, GLib, GTK).
option(KIV_PCH "Precompile the common headers" OFF)
set(KIV_PCH_HEADERS <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <filesystem> <fstream>
  <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view> <thread> <utility>
  <vector> <fmt/format.h> <nlohmann/json.hpp>)
if(KIV_FUZZ)
  set(KIV_PCH OFF)
endif()

# Unity builds: the sources of a library, or the tests of one folder, compile
# in batches of a few each, so the templates they share are instantiated once
# per batch. A batch is one translation unit: helpers in anonymous namespaces
# must not share a name with those of a neighbouring file, or the file stands
# alone (KIV_UNITY_ALONE). Files that include X11, GLib, GTK or other platform
# headers always stand alone: those headers define macros (Status, None, True)
# that would reach the next file of the batch. Off by default, like the
# precompiled headers: GCC 12 then reports false out-of-bounds copies in
# std::string code (seen at -O2, and at -O1 with ThreadSanitizer) that depend
# on which files share a batch.
option(KIV_UNITY_TESTS "Compile the tests of a folder in batches" OFF)
option(KIV_UNITY_LIBS "Compile the libraries in batches" OFF)
set(KIV_UNITY_BATCH 8 CACHE STRING "Sources per batch")
if(KIV_PCH OR KIV_UNITY_TESTS OR KIV_UNITY_LIBS)
  target_compile_options(kiv_flags INTERFACE -Wno-error=array-bounds)
endif()
set(KIV_UNITY_ALONE
  completion/semantic_test.cpp
  corrections/corrections_exchange.cpp
  corrections/corrections_matcher.cpp
  corrections/exchange_transfer.cpp
  models/service_errors.cpp
  probes/input_probe_test.cpp
  corrections/result_corrections.cpp
  corrections/result_corrections_test.cpp
  session/processing.cpp
  store/results.cpp
  store/results_test.cpp
  updater/update_download_test.cpp)

# kiv_unity(<target> <sources...>): <target> compiles in batches.
function(kiv_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
    UNITY_BUILD_BATCH_SIZE ${KIV_UNITY_BATCH})
  foreach(s ${ARGN})
    file(STRINGS ${s} platform_includes
      REGEX "^#include <(X11/|xcb/|gdk/|gtk/|glib|gio/|atspi/|webkit|libsecret|pulse/|libayatana)")
    set(alone OFF)
    foreach(a ${KIV_UNITY_ALONE})
      if(s MATCHES "/${a}$")
        set(alone ON)
      endif()
    endforeach()
    if(platform_includes OR alone)
      set_source_files_properties(${s} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# kiv_precompile(<target>): the common headers, precompiled for <target>.
function(kiv_precompile target)
  if(KIV_PCH)
    target_precompile_headers(${target} PRIVATE ${KIV_PCH_HEADERS})
  endif()
endfunction()

# The test binaries' own code may compile at a lower optimisation than the
# code under test (the sources' -O level is the last one given): a third less
# compile time at -O1, and the libraries they test keep the build's level.
set(KIV_TESTS_OPTIMIZE "" CACHE STRING "Optimisation flag for test sources alone, such as -O1 (empty: the build's)")
if(KIV_TESTS_OPTIMIZE AND NOT KIV_TESTS_OPTIMIZE MATCHES "^-O[0-3gs]$")
  message(FATAL_ERROR "KIV_TESTS_OPTIMIZE must be an -O flag")
endif()

# kiv_add_tests(<dir> <prefix> LIBS <targets...> [LABELS <labels...>]):
# one GoogleTest binary per folder below <dir> that holds *_test.cpp files.
# Shared test helpers live in a folder named testing/ beside the tests.
function(kiv_add_tests dir prefix)
  if(KIV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS;LABELS" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  set(folders "")
  foreach(t ${tests})
    get_filename_component(d ${t} DIRECTORY)
    list(APPEND folders ${d})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  foreach(d ${folders})
    file(RELATIVE_PATH rel ${dir} ${d})
    if(rel STREQUAL "")
      set(rel "root")
    endif()
    string(REPLACE "/" "_" name "${prefix}_${rel}_tests")
    file(GLOB srcs CONFIGURE_DEPENDS ${d}/*_test.cpp ${d}/testing/*.cpp)
    if(KIV_TESTS STREQUAL "concurrent")
      # Only the test files that hold such a suite, with the folder's helpers.
      set(concurrent "")
      foreach(s ${srcs})
        if(s MATCHES "/testing/[^/]*$")
          continue()
        endif()
        file(STRINGS ${s} hits REGEX "Concurrent")
        if(hits)
          list(APPEND concurrent ${s})
        endif()
      endforeach()
      if(NOT concurrent)
        continue()
      endif()
      file(GLOB helpers CONFIGURE_DEPENDS ${d}/testing/*.cpp)
      set(srcs ${concurrent} ${helpers})
    endif()
    add_executable(${name} ${srcs})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main kiv_flags)
    target_compile_definitions(${name} PRIVATE KIV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      KIV_BINARY_DIR="${PROJECT_BINARY_DIR}")
    if(KIV_TESTS_OPTIMIZE)
      target_compile_options(${name} PRIVATE ${KIV_TESTS_OPTIMIZE})
    endif()
    # The test binaries of one call share one precompiled header, built by an
    # object library with exactly their flags.
    if(KIV_PCH)
      set(pch_host ${prefix}_tests_pch)
      if(NOT TARGET ${pch_host})
        set(pch_source ${CMAKE_CURRENT_BINARY_DIR}/${pch_host}.cpp)
        file(CONFIGURE OUTPUT ${pch_source} CONTENT "// Holds the tests' precompiled header.\n")
        add_library(${pch_host} OBJECT ${pch_source})
        target_link_libraries(${pch_host} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock kiv_flags)
        target_compile_definitions(${pch_host} PRIVATE KIV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
          KIV_BINARY_DIR="${PROJECT_BINARY_DIR}")
        target_precompile_headers(${pch_host} PRIVATE ${KIV_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
      endif()
      target_precompile_headers(${name} REUSE_FROM ${pch_host})
    endif()
    if(KIV_UNITY_TESTS)
      kiv_unity(${name} ${srcs})
    endif()
    # Tests in a folder named end_to_end take the screen, the clipboard, the
    # shortcuts and the microphone: each case runs in a desktop of its own.
    if(rel MATCHES "(^|/)end_to_end$")
      set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR env -u KIV_DESKTOP_INNER
        ${PROJECT_SOURCE_DIR}/scripts/with-desktop.sh)
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${prefix};${ARG_LABELS}")
  endforeach()
endfunction()

# kiv_add_benchmarks(<dir> LIBS <targets...>): one binary per *_bench.cpp.
function(kiv_add_benchmarks dir)
  if(NOT KIV_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE benches CONFIGURE_DEPENDS ${dir}/*_bench.cpp)
  foreach(b ${benches})
    get_filename_component(name ${b} NAME_WE)
    add_executable(${name} ${b})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark kiv_flags)
    target_compile_definitions(${name} PRIVATE KIV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  endforeach()
endfunction()
