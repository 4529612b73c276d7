// board_check pieces: the device calls the updater makes for a table on a
// layout, worked out by the expected-flash oracle.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "board_commands.h"
#include "command_io.h"
#include "expected_flash.h"
#include "flash_model.h"

// The pieces of every entry, for the benchmark's floor program.
int pieces(const char* table_path,
           const char* erase_size_text,
           const char* layout) {
  std::string problem;
  model_table table;
  if (!model_read_table(table_path, &table)) {
    std::printf("cannot read the table %s\n", table_path);
    return 2;
  }
  std::vector<board_partition> parts;
  unsigned long long erase_size = 0;
  if (parse_layout(layout, &parts, &problem) != 0) {
    std::printf("%s\n", problem.c_str());
    return 2;
  }
  // The upper bound lets the casts to uint32_t below keep the value whole. Unusable input ends
  // with status 2, while 1 means that the table does not fit the layout.
  if (parse_number(erase_size_text, &erase_size) != 0 || erase_size == 0 ||
      erase_size > UINT32_MAX) {
    std::printf("bad erase size '%s'\n", erase_size_text);
    return 2;
  }
  // One element per partition in layout order, all with the same erase size.
  std::vector<model_partition> sizes;
  for (const board_partition& part : parts)
    sizes.push_back({part.size, static_cast<uint32_t>(erase_size)});
  for (const model_entry& e : table.entries) {
    std::vector<model_piece> cut;
    // The result is looked at only after the loop over cut, so pieces found before the partitions
    // ran out are still printed ahead of the message.
    const bool whole = model_entry_pieces(e, sizes, &cut);
    for (const model_piece& piece : cut) {
      // Lines already printed stay on standard output when this returns 1, so a reader must check
      // the exit status before using them.
      if (!model_piece_aligned(piece, static_cast<uint32_t>(erase_size))) {
        std::printf("piece 0x%08x..0x%08x of mtd%zu is not on erase blocks\n",
                    piece.start_off, piece.end_off, piece.partition);
        return 1;
      }
      // Fields in order: device, start offset, erase length, data offset, data length.
      std::printf("%s %u %u %u %u\n", model_device(piece.partition).c_str(),
                  piece.start_off,
                  model_erase_length(piece, static_cast<uint32_t>(erase_size)),
                  piece.data_off, piece.len);
    }
    if (!whole) {
      std::printf("the range of 0x%08x..0x%08x runs out of partitions\n",
                  e.start, e.end);
      return 1;
    }
  }
  return 0;
}
