# Helpers shared by every folder.
#
# sw_add_test(NAME <name> SOURCES <files...> LIBS <targets...> [LABELS <extra...>])
#   Builds one GoogleTest program and registers it with CTest. Every test carries
#   the label of its top folder; extra labels are `tsan` (also built and run under
#   ThreadSanitizer) and `arch` (architecture-dependent behaviour).
#
# In a ThreadSanitizer tree only tests labelled `tsan` are registered; the
# target `tsan_tests` builds exactly those.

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
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${top};${T_LABELS}")
  if(T_ENV)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
  if(is_tsan)
    add_dependencies(tsan_tests ${T_NAME})
  endif()
endfunction()

# sw_add_fuzzer(NAME <name> SOURCES <files...> LIBS <targets...> CORPUS <dir>)
#   A libFuzzer target beside an input's parser; its sources define
#   LLVMFuzzerTestOneInput. With SW_FUZZ=ON (a clang tree, see scripts/fuzz)
#   it builds the fuzzer; in a test tree it builds a replay program that runs
#   the same entry function once on every file of the seed corpus, registered
#   as a test.
option(SW_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
if(SW_FUZZ AND NOT TARGET fuzzers)
  add_custom_target(fuzzers)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

function(sw_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(SW_FUZZ)
    add_executable(${F_NAME} ${F_SOURCES})
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzzers ${F_NAME})
    # scripts/fuzz finds each fuzzer and its seeds through these files.
    file(WRITE ${PROJECT_BINARY_DIR}/fuzzers/${F_NAME} "${F_CORPUS}\n")
    return()
  endif()
  if(NOT SW_BUILD_TESTS OR SW_SANITIZE STREQUAL "thread")
    return()
  endif()
  sw_top_folder_label(top)
  add_executable(${F_NAME}_replay ${F_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
  target_link_libraries(${F_NAME}_replay PRIVATE ${F_LIBS})
  add_test(NAME ${F_NAME}_replay COMMAND ${F_NAME}_replay ${F_CORPUS})
  set_tests_properties(${F_NAME}_replay PROPERTIES LABELS "${top}")
endfunction()
