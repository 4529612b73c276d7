# The tools' tests, beside the code they test (included from
# tools/CMakeLists.txt when FWUPDATE_TESTS is on).
include(GoogleTest)

add_executable(tools_tests
  elf_section_test.cc
  manifest_test.cc
  plan_svg_test.cc
  table_pack_test.cc
  update_plan_test.cc)
target_link_libraries(tools_tests PRIVATE fwtools test_support
                      fwupdate_warnings GTest::gtest_main)
target_compile_definitions(tools_tests PRIVATE
  REFERENCE_TABLE="${REFERENCE_TABLE}")
add_dependencies(tools_tests reference_table)
gtest_discover_tests(tools_tests DISCOVERY_MODE PRE_TEST
                     PROPERTIES LABELS tools)

add_test(NAME tools_roundtrip
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/roundtrip_test.sh
          $<TARGET_FILE:fwpack> $<TARGET_FILE:fwpreview>
          $<TARGET_FILE:fwupdate> ${REFERENCE_TABLE} ${PROJECT_SOURCE_DIR})
set_tests_properties(tools_roundtrip PROPERTIES LABELS tools)

# The preview's plan against the reference updater's device calls on the
# simulated flash (test/mtdsim, host builds only).
if(TARGET mtdsim_runner)
  add_executable(plan_run_tests plan_matches_run_test.cc)
  target_link_libraries(plan_run_tests PRIVATE fwtools mtdsim_runner
                        test_support fwupdate_warnings GTest::gtest_main)
  target_compile_definitions(plan_run_tests PRIVATE
    FWUPDATE_BIN="$<TARGET_FILE:fwupdate>")
  add_dependencies(plan_run_tests fwupdate)
  gtest_discover_tests(plan_run_tests DISCOVERY_MODE PRE_TEST
                       PROPERTIES LABELS tools)
endif()
