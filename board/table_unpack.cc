// board_check unpack: an image table made back into an update
// description, a manifest with each entry's data as a file beside it.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "board_commands.h"
#include "command_io.h"
#include "flash_model.h"
#include "text_format.h"

// The table as a manifest and one data file per write entry.
int unpack(const char* table_path, const std::string& manifest_path) {
  model_table table;
  if (!model_read_table(table_path, &table)) {
    std::printf("cannot read the table %s, or it is shorter than 512 bytes\n",
                table_path);
    return 2;
  }
  const std::string base =
      manifest_path.substr(manifest_path.find_last_of('/') + 1);
  std::string text = "# Unpacked from " + std::string(table_path) + "\n";
  for (size_t k = 0; k < table.entries.size(); ++k) {
    const model_entry& e = table.entries[k];
    if (e.size == 0) {
      text += format("erase 0x%08x..0x%08x reservations 0x%08x\n", e.start,
                     e.end, e.reservations);
      continue;
    }
    if (uint64_t{e.offset} + e.size > table.payload.size()) {
      std::printf("entry at index:%zu has data past the payload\n", 20 * k);
      return 2;
    }
    const std::string suffix = "." + std::to_string(k) + ".bin";
    const std::vector<char> data(table.payload.begin() + e.offset,
                                 table.payload.begin() + e.offset + e.size);
    if (write_bytes(data, (manifest_path + suffix).c_str()) != 0)
      return 2;
    text += format("write %s at 0x%08x..0x%08x reservations 0x%08x\n",
                   (base + suffix).c_str(), e.start, e.end, e.reservations);
  }
  return write_bytes({text.begin(), text.end()}, manifest_path.c_str());
}
