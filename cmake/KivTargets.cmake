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

# Which test binaries to build: all, or only those of folders whose tests
# hold a *Concurrent* suite (the thread-sanitizer run needs no others).
set(KIV_TESTS "all" CACHE STRING "Test binaries to build: all or concurrent")
set_property(CACHE KIV_TESTS PROPERTY STRINGS all concurrent)
if(NOT KIV_TESTS MATCHES "^(all|concurrent)$")
  message(FATAL_ERROR "KIV_TESTS must be all or concurrent")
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
      set(concurrent "")
      foreach(s ${srcs})
        file(STRINGS ${s} hits REGEX "Concurrent")
        list(APPEND concurrent ${hits})
      endforeach()
      if(NOT concurrent)
        continue()
      endif()
    endif()
    add_executable(${name} ${srcs})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main kiv_flags)
    target_compile_definitions(${name} PRIVATE KIV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      KIV_BINARY_DIR="${PROJECT_BINARY_DIR}")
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
