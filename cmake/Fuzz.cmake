# libFuzzer targets over the host build (clang only). Each fuzzer starts from
# its small seed corpus in tests/fuzz/corpus/<name> and runs for a bounded
# time as a ctest entry; a crash it finds becomes a regression seed.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "CORV_FUZZ needs clang (configure with the fuzz preset)")
endif()

set(CORV_FUZZ_SECONDS 12 CACHE STRING "How long each fuzzer runs under ctest")
target_compile_options(corvsetup_tool PRIVATE -fsanitize=fuzzer-no-link)
target_compile_options(platform_sim PRIVATE -fsanitize=fuzzer-no-link)

file(GLOB FUZZ_SOURCES CONFIGURE_DEPENDS tests/fuzz/*_fuzz.cpp)
foreach(source ${FUZZ_SOURCES})
  get_filename_component(name ${source} NAME_WE)
  string(REPLACE "_fuzz" "" corpus ${name})
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE corvsetup_tool)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/fuzz-corpus/${corpus})
  file(MAKE_DIRECTORY ${work} ${CMAKE_CURRENT_BINARY_DIR}/fuzz-artifacts)
  # New inputs go to a scratch corpus in the build tree; the seeds stay as committed.
  add_test(NAME fuzz.${corpus}
           COMMAND ${name} -max_total_time=${CORV_FUZZ_SECONDS} -max_len=4096 -timeout=10 -print_final_stats=1
                   -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/fuzz-artifacts/
                   ${work} ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/corpus/${corpus})
endforeach()
