# The fuzz build (-DMERIVANE_FUZZ=ON, clang): included before the libraries, so that every
# target of the build is instrumented for libFuzzer's coverage and checked by AddressSanitizer
# and UndefinedBehaviorSanitizer. The fuzz targets then link the client's own libraries as
# they are, and a reader is fuzzed in the code the client runs.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "MERIVANE_FUZZ needs clang 16 or newer "
                      "(CC=clang-16 CXX=clang++-16; see fuzz/build.sh)")
endif()
set(MERIVANE_SANITIZERS address,undefined)
add_compile_options(-fsanitize=fuzzer-no-link,${MERIVANE_SANITIZERS}
                    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
add_link_options(-fsanitize=${MERIVANE_SANITIZERS})
# libstdc++ 12 offers std::expected only when the compiler announces C++20 concepts in full;
# clang 16 implements them but still announces the older value. Boost 1.74 recognises
# coroutines in clang only through the old TS macro, so it is told.
add_compile_options(
  "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-Wno-builtin-macro-redefined -Wno-macro-redefined>"
  "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-U__cpp_concepts -D__cpp_concepts=202002L>")
add_compile_definitions(BOOST_ASIO_HAS_CO_AWAIT=1)
