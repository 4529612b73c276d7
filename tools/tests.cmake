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
    FWUPDATE_BIN="$<TARGET_FILE:fwupdate>"
    FWPREVIEW="$<TARGET_FILE:fwpreview>"
    E2E_BIN_DIR="$<TARGET_FILE_DIR:fwupdate_bound>")
  # The sealed cases run test/e2e's updaters.
  add_dependencies(plan_run_tests fwupdate fwpreview fwupdate_bound fwupdate_bound_layout
    fwupdate_bound_compatible fwupdate_sealed fwupdate_mix
    fwupdate_later_past_end fwupdate_later_past_end_sealed
    fwupdate_later_misaligned fwupdate_later_misaligned_sealed
    fwupdate_past_64_sealed fwupdate_ab fwupdate_ab_nor fwupdate_ab_release3
    fwupdate_ab_release3_downgrade fwupdate_ab_release5)
  gtest_discover_tests(plan_run_tests DISCOVERY_MODE PRE_TEST
                       PROPERTIES LABELS tools)
endif()

# The tools as built, given careless and hostile input.
add_executable(hostile_input_tests hostile_input_test.cc)
target_link_libraries(hostile_input_tests PRIVATE fwtools test_support
                      fwupdate_warnings GTest::gtest_main)
target_compile_definitions(hostile_input_tests PRIVATE
  FWPACK="$<TARGET_FILE:fwpack>" FWPREVIEW="$<TARGET_FILE:fwpreview>")
add_dependencies(hostile_input_tests fwpack fwpreview)
gtest_discover_tests(hostile_input_tests DISCOVERY_MODE PRE_TEST
                     PROPERTIES LABELS tools)

# fwpack --json and fwpreview --json against docs/json.md's schema, on the
# examples and on odd names and an A/B update.
add_executable(json_output_tests json_output_test.cc)
target_link_libraries(json_output_tests PRIVATE test_support
                      fwupdate_warnings GTest::gtest_main)
target_compile_definitions(json_output_tests PRIVATE
  FWPACK="$<TARGET_FILE:fwpack>" FWPREVIEW="$<TARGET_FILE:fwpreview>"
  PROJECT_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(json_output_tests fwpack fwpreview)
gtest_discover_tests(json_output_tests DISCOVERY_MODE PRE_TEST
                     PROPERTIES LABELS tools)

# build-update.sh end to end, where the ARM cross compiler is installed:
# it packs with this build's fwpack and fwpreview (built from the same
# sources as the project copy it runs from) and builds the ARM updater
# from scratch. A sanitized build would only run the same ARM build twice.
find_program(ARM_OBJCOPY arm-linux-gnueabi-objcopy)
if(ARM_OBJCOPY AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  add_test(NAME tools_build_update
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/build_update_test.sh
            ${PROJECT_SOURCE_DIR} $<TARGET_FILE_DIR:fwpack>)
  set_tests_properties(tools_build_update PROPERTIES LABELS tools
                       COST 10 TIMEOUT 900)
endif()

# The example of slots of two ranges packs against its listing.
add_test(NAME tools_example_ab_split
  COMMAND fwpack --proc-mtd ${PROJECT_SOURCE_DIR}/examples/ab-split-proc-mtd.txt
          ${PROJECT_SOURCE_DIR}/examples/ab-split.manifest
          ${CMAKE_CURRENT_BINARY_DIR}/example_ab_split.bin)
set_tests_properties(tools_example_ab_split PROPERTIES LABELS tools)

# The engines' wrapping (wrap-update.sh) checked with mender-artifact,
# cpio and openssl, its stand-in updaters packed by this build's fwpack
# and their binding read by its fwpreview, and the Update Module with
# stand-in updaters under dash and busybox's sh (scripts/install-deps.sh
# installs all four).
add_test(NAME tools_wrap_update
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/wrap_update_test.sh ${PROJECT_SOURCE_DIR}
          $<TARGET_FILE_DIR:fwpreview>)
set_tests_properties(tools_wrap_update PROPERTIES LABELS tools)
# The Update Module's A/B states with test/e2e's A/B updater on the
# simulated flash and libubootenv's tools on its environment copies (not
# under AddressSanitizer, whose runtime would have to be preloaded into
# the module's shell as well).
if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*address")
  add_test(NAME tools_update_module_sim
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/update_module_sim_test.sh
            ${PROJECT_SOURCE_DIR} $<TARGET_FILE:fwupdate_ab> $<TARGET_FILE:mtdsim>)
  set_tests_properties(tools_update_module_sim PROPERTIES LABELS tools)
endif()
# The shell tools alone, with stand-ins for what they run: nothing this
# build makes, so they run in the plain host build only, not again under
# the sanitizers.
if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  add_test(NAME tools_update_module
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/update_module_test.sh
            ${PROJECT_SOURCE_DIR} dash "busybox sh")
  # The boot-time confirmation (fwupdate-confirm.sh) with a stand-in
  # updater and health check, under dash and busybox's sh.
  add_test(NAME tools_confirm
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/confirm_test.sh
            ${PROJECT_SOURCE_DIR} dash "busybox sh")
  # The shell tools' argument conventions.
  add_test(NAME tools_script_args
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/script_args_test.sh ${PROJECT_SOURCE_DIR})
  set_tests_properties(tools_update_module tools_confirm tools_script_args
                       PROPERTIES LABELS tools)
endif()
