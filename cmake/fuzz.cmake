# Fuzz programs: one per tests/fuzz/<name>_fuzz.cpp, with its inputs in
# tests/fuzz/corpus/<name>/ (the seeds, and every input that once failed).
# A fuzzing tree (preset fuzz: clang with libFuzzer, ASan and UBSan) links
# each with the fuzzer and runs it for QV_FUZZ_SECONDS from its corpus
# (label fuzz); every other tree links it with a driver that replays the
# corpus once, so a failure found stays a test of the ordinary suite.
set(QV_FUZZ_SECONDS 60 CACHE STRING "How long each fuzz program runs in a fuzzing tree")
enable_testing()
file(GLOB qv_fuzz_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp)
set(qv_fuzz_programs)
foreach(src ${qv_fuzz_srcs})
  get_filename_component(n ${src} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" n ${n})
  set(corpus ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${n})
  if(QV_SANITIZE STREQUAL "fuzz")
    add_executable(fuzz_${n} ${src})
    target_link_options(fuzz_${n} PRIVATE -fsanitize=fuzzer)
    add_test(NAME fuzz:${n}
             COMMAND bash ${CMAKE_SOURCE_DIR}/tests/fuzz/run.sh $<TARGET_FILE:fuzz_${n}> ${corpus}
                     ${CMAKE_BINARY_DIR}/fuzz-runs/${n} ${QV_FUZZ_SECONDS})
    math(EXPR limit "${QV_FUZZ_SECONDS} + 120")
    set_tests_properties(fuzz:${n} PROPERTIES LABELS fuzz TIMEOUT ${limit})
  else()
    add_executable(fuzz_${n} ${src} ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    add_test(NAME fuzz:${n}:replay COMMAND fuzz_${n} ${corpus})
    set_tests_properties(fuzz:${n}:replay PROPERTIES LABELS unit)
  endif()
  target_link_libraries(fuzz_${n} PRIVATE qv_fixtures)
  list(APPEND qv_fuzz_programs fuzz_${n})
endforeach()
add_custom_target(fuzzers DEPENDS ${qv_fuzz_programs})
