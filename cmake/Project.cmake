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
  set_target_properties(${T_NAME} PROPERTIES SW_TEST ON)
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

include(${CMAKE_CURRENT_LIST_DIR}/Layers.cmake)

# sw_add_fuzz_target(NAME <name> SOURCES <files...> LIBS <targets...> CORPUS <dirs or files...>)
#   A libFuzzer target beside its parser. In a tree configured with SW_FUZZ
#   (clang) it is a fuzzer, run by scripts/fuzz on a copy of its seeds; in a
#   test tree it is a CTest test that replays the seeds once.
if(NOT TARGET fuzz_targets)
  add_custom_target(fuzz_targets)
endif()

function(sw_add_fuzz_target)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS;CORPUS" ${ARGN})
  list(JOIN F_CORPUS " " corpus)
  if(SW_FUZZ)
    add_executable(${F_NAME} ${F_SOURCES})
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_targets ${F_NAME})
    # scripts/fuzz reads one "<program> <seeds...>" line per target here.
    file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz/${F_NAME}.txt CONTENT "$<TARGET_FILE:${F_NAME}> ${corpus}\n")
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
