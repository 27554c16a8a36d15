# Helpers shared by every folder.
#
# sw_add_test(NAME <name> SOURCES <files...> LIBS <targets...> [LABELS <extra...>])
#   Builds one GoogleTest program and registers it with CTest. Every test carries
#   the label of its top folder; extra labels are `tsan` (also built and run under
#   ThreadSanitizer) and `arch` (architecture-dependent behaviour).
#
# In a ThreadSanitizer tree only tests labelled `tsan` are registered; the
# target `tsan_tests` builds exactly those.
#
if(NOT TARGET tsan_tests)
  add_custom_target(tsan_tests)
endif()


function(sw_top_folder_label out)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REGEX REPLACE "/.*" "" top "${rel}")
  if(top STREQUAL "tests")
    set(top "e2e")
  elseif(top STREQUAL "ovevent")
    set(top "ovevent")
  endif()
  set(${out} "${top}" PARENT_SCOPE)
endfunction()

# The test programs share one precompiled header of GoogleTest and the
# standard headers most of them use: parsed once per tree, not once per test
# source. A precompiled header serves only compilations with its own macros,
# so every test compiles with -pthread and 64-bit file offsets (as the glib
# and hiredis ones did already; no change of layout on a 64-bit host, and
# the ARM toolchain sets them everywhere). ccache caches such compilations
# only with the sloppiness below (no source here uses __DATE__ or __TIME__).
# sw_add_test_pch() makes it, in the top folder, once GoogleTest is found.
function(sw_add_test_pch)
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/sw_test_pch.cpp" CONTENT "")
  add_library(sw_test_pch OBJECT "${CMAKE_BINARY_DIR}/sw_test_pch.cpp")
  target_link_libraries(sw_test_pch PRIVATE GTest::gtest)
  # Compiled as the test programs are: position-independent executables.
  set_target_properties(sw_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF SW_BUILD_HELPER ON)
  target_compile_options(sw_test_pch PRIVATE -fPIE)
  target_precompile_headers(sw_test_pch PRIVATE <gtest/gtest.h> <atomic> <chrono> <filesystem> <fstream> <thread>)
  sw_test_pch_settings(sw_test_pch)
endfunction()

function(sw_test_pch_settings target)
  target_compile_options(${target} PRIVATE -pthread)
  target_compile_definitions(${target} PRIVATE _FILE_OFFSET_BITS=64)
  if(CCACHE_PROGRAM)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros;${CCACHE_PROGRAM}")
  endif()
endfunction()

function(sw_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT SW_BUILD_TESTS)
    return()
  endif()
  set(is_tsan FALSE)
  if("tsan" IN_LIST T_LABELS)
    set(is_tsan TRUE)
  endif()
  if(SW_SANITIZE STREQUAL "thread" AND NOT is_tsan)
    return()
  endif()
  sw_top_folder_label(top)
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES SW_TEST ON)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock ovk_test_main)
  target_precompile_headers(${T_NAME} REUSE_FROM sw_test_pch)
  sw_test_pch_settings(${T_NAME})
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${top};${T_LABELS}")
  # A program whose tests were all skipped shows as Skipped, not Passed; one
  # with a failure fails, whatever else it skipped.
  set_tests_properties(${T_NAME} PROPERTIES SKIP_RETURN_CODE 77)
  if(T_ENV)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
  if(is_tsan)
    add_dependencies(tsan_tests ${T_NAME})
  endif()
endfunction()


include(${CMAKE_CURRENT_LIST_DIR}/Layers.cmake)

# sw_add_fuzz_target(NAME <name> SOURCES <files...> LIBS <targets...> CORPUS <dirs or files...>
#                    [MAX_LEN <bytes>])
#   A libFuzzer target for one outside input, beside its parser: its sources
#   define LLVMFuzzerTestOneInput (and may define LLVMFuzzerInitialize). The
#   seeds are folders of inputs or single files; a folder also keeps every
#   input a campaign found a fault with. MAX_LEN (default 65536) bounds the
#   inputs the fuzzer makes; large documents take more.
#   - With SW_FUZZ (clang, a tree of its own, see scripts/fuzz) it links
#     libFuzzer; the target `fuzzers` builds them all, and <build>/fuzzers.txt
#     lists "<name> <binary> <max_len> <seeds...>" per line.
#   - In any other tree with tests it links a replay main that runs it once on
#     every seed, and is registered as a test labelled `fuzz` beside its top
#     folder, so the seeds replay without clang.
if(NOT TARGET fuzzers)
  add_custom_target(fuzzers)
endif()
if(SW_FUZZ)
  file(WRITE "${CMAKE_BINARY_DIR}/fuzzers.txt" "")
endif()

function(sw_add_fuzz_target)
  cmake_parse_arguments(F "" "NAME;MAX_LEN" "SOURCES;LIBS;CORPUS" ${ARGN})
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 65536)
  endif()
  list(JOIN F_CORPUS " " seeds)
  if(SW_FUZZ)
    add_executable(${F_NAME} ${F_SOURCES})
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${F_NAME} PROPERTIES SW_TEST ON RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzzers")
    add_dependencies(fuzzers ${F_NAME})
    file(APPEND "${CMAKE_BINARY_DIR}/fuzzers.txt" "${F_NAME} ${CMAKE_BINARY_DIR}/fuzzers/${F_NAME} ${F_MAX_LEN} ${seeds}\n")
    return()
  endif()
  if(NOT SW_BUILD_TESTS OR SW_SANITIZE STREQUAL "thread")
    return()
  endif()
  sw_top_folder_label(top)
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} ovk_fuzz_replay)
  set_target_properties(${F_NAME} PROPERTIES SW_TEST ON)
  add_test(NAME ${F_NAME}_replay COMMAND ${F_NAME} ${F_CORPUS})
  set_tests_properties(${F_NAME}_replay PROPERTIES LABELS "${top};fuzz")
endfunction()
