// The commands of board_check (board_check.cc reads the command line),
// one file each. Each prints what it finds and returns the exit status:
// 0 when all holds, 1 when the flash or the table is not as it should be,
// 2 for bad arguments or unreadable input.
#pragma once

#include <string>

// flash_fill.cc: the old flash contents, and noise for generated files.
int write_pattern(const char* size_text, const char* path);
int write_noise(const char* size_text, const char* seed_text, const char* path);

// run_verify.cc: the guest's record of a run against the worked-out run;
// chip_path names the SPI NOR chip's file, or is null for the partitions'
// dumps.
int verify(const char* table_path,
           const char* erase_kib_text,
           const char* layout,
           const char* exit_text,
           const std::string& dir,
           const char* chip_path);

// manifest_placed.cc: the flash against the manifest itself.
int placed(const char* manifest_path,
           const char* layout,
           const std::string& dir,
           const char* chip_path);

// table_pieces.cc: the device calls for a table on a layout.
int pieces(const char* table_path,
           const char* erase_size_text,
           const char* layout);

// table_unpack.cc: a table as a manifest and its data files.
int unpack(const char* table_path, const std::string& manifest_path);

// blocks_differ.cc: the blocks in which two chip files differ.
int blocks_differ(const char* a_path,
                  const char* b_path,
                  const char* block_text);
