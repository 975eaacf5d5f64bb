# Flags of the fuzzing build, included by the top CMakeLists.txt before any
# library is defined: every library gets libFuzzer's coverage hooks and the
# address and undefined-behaviour checks; the targets in fuzz/ add the
# fuzzer's main. scripts/fuzz-corto configures it.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QUILLORA_FUZZ needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++")
endif()
# clang 14 cannot use libstdc++ 12's <expected>; fuzz/compat stands in for it.
include_directories(BEFORE ${CMAKE_SOURCE_DIR}/fuzz/compat)
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=all)
add_link_options(-fsanitize=address,undefined)
# Optimised, but with assertions and full stacks.
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g")
