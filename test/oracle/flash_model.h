// What an update run should do to the simulated flash, worked out from a
// table file and a partition layout without the updater's own code: the
// pieces each entry's range is cut into, the device calls they make (as
// the simulator logs them) and the flash contents they leave.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "layout_partition.h"

// A partition of the layout: its size and erase size. The partitions lie
// back to back from flash address 0.
using model_partition = layout_partition;

struct model_entry {
  uint32_t reservations, offset, size, start, end;
};

struct model_table {
  uint32_t table_size = 0;
  std::vector<model_entry> entries;  // those at byte positions < table_size
  std::vector<unsigned char> payload;
};

// One device call of the run.
struct model_piece {
  size_t partition;  // index into the layout
  uint32_t start_off, end_off;
  uint32_t data_off, len;
  bool erase_only;
};

// Reads a table and its payload from the bytes of a table-and-payload
// file; false if they are shorter than the 512-byte table area.
bool model_parse_table(const std::vector<unsigned char>& bytes,
                       model_table* table);

// Reads a table-and-payload file; false if it cannot be read.
bool model_read_table(const std::string& path, model_table* table);

// Appends the pieces of one entry's range, one for each partition it
// crosses, with as much of the remaining data as fits. False when the
// range runs out of partitions (the pieces before stay appended).
bool model_entry_pieces(const model_entry& entry,
                        const std::vector<model_partition>& layout,
                        std::vector<model_piece>* pieces);

// The pieces of every entry in table order. An entry whose range runs
// out of partitions ends the list after its last piece.
std::vector<model_piece> model_pieces(
    const model_table& table,
    const std::vector<model_partition>& layout);

// Whether both ends of the piece lie on erase-block boundaries of its
// partition; a piece that does not stops the run.
bool model_piece_aligned(const model_piece& piece, uint32_t erasesize);

// The bytes a piece erases: the whole piece for an erase-only entry,
// otherwise the data rounded up to whole blocks, within the piece.
uint32_t model_erase_length(const model_piece& piece, uint32_t erasesize);

// The flash address of partition n's first byte.
uint64_t model_partition_start(const std::vector<model_partition>& layout,
                               size_t n);

// "/dev/mtdN" for the partition at index n.
std::string model_device(size_t n);

// The simulator's log lines for one piece, first to last.
std::vector<std::string> model_piece_log(
    const model_piece& piece,
    const std::vector<model_partition>& layout);

// Flash contents before the run: never 0xff, so erased bytes show.
std::vector<unsigned char> model_old_flash(size_t length);

// Erases and then writes a piece into `flash`; `data_limit` caps the
// bytes written (a short or failed write).
void model_apply(const model_piece& piece,
                 const model_table& table,
                 const std::vector<model_partition>& layout,
                 std::vector<unsigned char>* flash,
                 uint32_t data_limit = UINT32_MAX);
