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

if(KIV_SANITIZE STREQUAL "address")
  target_compile_options(kiv_flags INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  target_link_options(kiv_flags INTERFACE -fsanitize=address,undefined)
elseif(KIV_SANITIZE STREQUAL "thread")
  target_compile_options(kiv_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(kiv_flags INTERFACE -fsanitize=thread)
elseif(NOT KIV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KIV_SANITIZE must be empty, address or thread")
endif()
