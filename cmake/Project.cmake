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
  # A GoogleTest skip shows as Skipped, not Passed.
  set_tests_properties(${T_NAME} PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  if(T_ENV)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
  if(is_tsan)
    add_dependencies(tsan_tests ${T_NAME})
  endif()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/Layers.cmake)
