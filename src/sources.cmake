# The program's sources besides the driver (fw_burn.cc): one list for the
# main build (src/CMakeLists.txt) and the fuzz build (fuzz/).
set(FWUPDATE_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/ab_update.cc
  ${CMAKE_CURRENT_LIST_DIR}/block_policy.cc
  ${CMAKE_CURRENT_LIST_DIR}/block_walk.cc
  ${CMAKE_CURRENT_LIST_DIR}/boot_slot.cc
  ${CMAKE_CURRENT_LIST_DIR}/burn_plan.cc
  ${CMAKE_CURRENT_LIST_DIR}/device_precheck.cc
  ${CMAKE_CURRENT_LIST_DIR}/image_file.cc
  ${CMAKE_CURRENT_LIST_DIR}/image_table.cc
  ${CMAKE_CURRENT_LIST_DIR}/later_pieces.cc
  ${CMAKE_CURRENT_LIST_DIR}/mtd_device.cc
  ${CMAKE_CURRENT_LIST_DIR}/mtd_node.cc
  ${CMAKE_CURRENT_LIST_DIR}/mtd_partitions.cc
  ${CMAKE_CURRENT_LIST_DIR}/payload_copy.cc
  ${CMAKE_CURRENT_LIST_DIR}/piece_policy.cc
  ${CMAKE_CURRENT_LIST_DIR}/progress.cc
  ${CMAKE_CURRENT_LIST_DIR}/report.cc
  ${CMAKE_CURRENT_LIST_DIR}/run_args.cc
  ${CMAKE_CURRENT_LIST_DIR}/run_lock.cc
  ${CMAKE_CURRENT_LIST_DIR}/sealed_precheck.cc
  ${CMAKE_CURRENT_LIST_DIR}/sha256.cc
  ${CMAKE_CURRENT_LIST_DIR}/signal_hold.cc
  ${CMAKE_CURRENT_LIST_DIR}/table_binding.cc
  ${CMAKE_CURRENT_LIST_DIR}/table_check.cc
  ${CMAKE_CURRENT_LIST_DIR}/table_seal.cc
  ${CMAKE_CURRENT_LIST_DIR}/uboot_env.cc
  ${CMAKE_CURRENT_LIST_DIR}/update_fit.cc)
set(FWUPDATE_CORE_INCLUDE_DIR ${CMAKE_CURRENT_LIST_DIR})
