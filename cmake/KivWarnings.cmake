# Compiler flags shared by every target of the project.
add_library(kiv_flags INTERFACE)
target_compile_options(kiv_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wimplicit-fallthrough -Wformat=2
  # Sample and level arithmetic must match bit for bit: no contraction, no fast-math.
  -ffp-contract=off -fno-fast-math)
if(KIV_WERROR)
  target_compile_options(kiv_flags INTERFACE -Werror)
endif()

if(KIV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KIV_FUZZ needs clang with libFuzzer (CC=clang-16 CXX=clang++-16)")
  endif()
  if(NOT KIV_SANITIZE STREQUAL "")
    message(FATAL_ERROR "KIV_FUZZ brings its own sanitizers; leave KIV_SANITIZE empty")
  endif()
  # Every object gets the fuzzer's coverage hooks; the fuzz targets link the
  # fuzzer's main (fuzz/CMakeLists.txt).
  target_compile_options(kiv_flags INTERFACE -fsanitize=fuzzer-no-link,address,undefined
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(kiv_flags INTERFACE -fsanitize=address,undefined)
  # libstdc++ 12 offers std::expected only when the compiler announces the
  # C++20 concepts of P2493 (202002); clang 16 implements what <expected>
  # uses but announces 201907.
  target_compile_options(kiv_flags INTERFACE -U__cpp_concepts -D__cpp_concepts=202002L)
elseif(KIV_SANITIZE STREQUAL "address")
  target_compile_options(kiv_flags INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  target_link_options(kiv_flags INTERFACE -fsanitize=address,undefined)
elseif(KIV_SANITIZE STREQUAL "thread")
  target_compile_options(kiv_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(kiv_flags INTERFACE -fsanitize=thread)
elseif(NOT KIV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KIV_SANITIZE must be empty, address or thread")
endif()
