// What a run of the updater must leave on the board, worked out from the
// image table and the flash layout alone: the flash contents, which bytes
// were written, erased or left alone, the report and the exit status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One partition of the layout given to the kernel, in address order.
struct board_partition {
  uint32_t start;
  uint32_t size;
  std::string name;
  bool read_only = false;  // "ro" after the name: not writable
};

// What happened to one flash byte.
enum : unsigned char { kUntouched = 0, kErased = 1, kWritten = 2 };

struct expected_run {
  std::vector<unsigned char> flash;  // byte by flash address
  std::vector<unsigned char> state;  // kUntouched, kErased or kWritten
  std::string report;                // standard output, byte for byte
  int exit_status = 0;               // 0..255
};

// The flash contents before the run: never 0xff, and different from one
// address to the next, so that erasing too much or too little, and data
// at a wrong address, all show.
unsigned char old_flash_byte(uint32_t address);

// Parses "SIZE(name),SIZE(name)ro,..." (sizes as C integer literals), the
// partition list of an mtdparts= definition, into back-to-back
// partitions; "ro" marks a read-only one. 0 on success; -1 with *problem set
// otherwise.
int parse_layout(const std::string& text,
                 std::vector<board_partition>* parts,
                 std::string* problem);

// Works out the run of an updater carrying `table` (table and payload, as
// linked into the program) on a flash of `parts` with erase blocks of
// `erase_size` bytes. 0 on success; -1 with *problem set when the table
// is not one this model covers.
int expect_run(const std::vector<unsigned char>& table,
               const std::vector<board_partition>& parts,
               uint32_t erase_size,
               expected_run* out,
               std::string* problem);
