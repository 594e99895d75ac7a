# halvoric_test(NAME SOURCES... DEPS... [QT] [LABELS ...] [TIMEOUT s])
# One GoogleTest executable registered as one CTest test. QT gives it a main
# that creates a QApplication (widgets run offscreen); otherwise gtest_main.
# Tests find ../shared/testdata through HALVORIC_TESTDATA.
set(HALVORIC_TESTDATA "${PROJECT_SOURCE_DIR}/../shared/testdata" CACHE PATH "Shared test data")
add_custom_target(halvoric_tsan_tests)
function(halvoric_test name)
  cmake_parse_arguments(ARG "QT" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${HALVORIC_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(ARG_QT)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} halvoric_test_main_qt)
    # Qt Test's QVERIFY/QCOMPARE/QTRY_* must fail the GoogleTest test.
    target_compile_options(${name} PRIVATE -include ${PROJECT_SOURCE_DIR}/tests/support/qtest_gtest.h)
  else()
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} halvoric_test_support GTest::gtest_main GTest::gmock)
  endif()
  target_compile_definitions(${name} PRIVATE HALVORIC_TESTDATA="${HALVORIC_TESTDATA}")
  add_test(NAME ${name} COMMAND ${name})
  if("tsan" IN_LIST ARG_LABELS)
    add_dependencies(halvoric_tsan_tests ${name})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${ARG_TIMEOUT}
    LABELS "${ARG_LABELS}"
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/lsan.supp:print_suppressions=0;TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/tsan.supp:halt_on_error=1:second_deadlock_stack=1;UBSAN_OPTIONS=print_stacktrace=1;ASAN_OPTIONS=detect_stack_use_after_return=1")
endfunction()
