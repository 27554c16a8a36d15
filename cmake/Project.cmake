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

# sw_add_fuzzer(NAME <name> SOURCES <files...> LIBS <targets...> SEEDS <files or dirs...>)
#   A libFuzzer target defining LLVMFuzzerTestOneInput. In the fuzz tree
#   (SW_FUZZ, clang; scripts/fuzz) it is a fuzzer, listed with its seeds in
#   fuzzers/<name>.txt of the build tree; in a test tree it replays its seeds
#   once as a CTest test labelled with its top folder and `fuzz`.
if(SW_FUZZ AND NOT TARGET fuzzers)
  add_custom_target(fuzzers)
endif()

function(sw_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS;SEEDS" ${ARGN})
  set(seeds "")
  foreach(seed ${F_SEEDS})
    get_filename_component(seed "${seed}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND seeds "${seed}")
  endforeach()
  if(SW_FUZZ)
    add_executable(${F_NAME} ${F_SOURCES})
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzzers ${F_NAME})
    list(JOIN seeds "\n" lines)
    file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/fuzzers/${F_NAME}.txt" CONTENT "$<TARGET_FILE:${F_NAME}>\n${lines}\n")
  elseif(SW_BUILD_TESTS AND NOT SW_SANITIZE STREQUAL "thread")
    sw_top_folder_label(top)
    add_executable(${F_NAME} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/FuzzReplayMain.cpp)
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
    add_test(NAME ${F_NAME} COMMAND ${F_NAME} ${seeds})
    set_tests_properties(${F_NAME} PROPERTIES LABELS "${top};fuzz")
  endif()
endfunction()
