/*
 * Works out, without running the updater, what a run should leave: flash bytes, a state for each
 * byte, the printed report and the exit status. parse_layout turns a text into back-to-back
 * partitions; expect_run fills the flash with a fixed pattern, then applies the image table's
 * entries in order. Each entry is cut into pieces by the flash model, and each piece is erased
 * before it is written.
 */
#include "expected_flash.h"

#include <cstdlib>
#include <cstring>

#include "flash_model.h"
#include "text_format.h"

namespace {

// A table size of 500 is still accepted; 501 gives no expectation.
constexpr uint32_t kLargestTableSize = 500;

// Covers from up to but not including to, with no bounds check. The separate state tells an erased
// byte from a written 0xff.
void mark_erased(expected_run* run, uint64_t from, uint64_t to) {
  for (uint64_t a = from; a < to; ++a) {
    run->flash[a] = 0xff;
    run->state[a] = kErased;
  }
}

void mark_written(expected_run* run,
                  uint64_t at,
                  const unsigned char* data,
                  uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    run->flash[at + i] = data[i];
    run->state[at + i] = kWritten;
  }
}

// Places one entry, piece by piece as the oracle cuts it; a piece whose
// bounds are not on erase blocks stops the run before it touches flash.
int place_entry(const model_entry& e,
                const model_table& table,
                const std::vector<model_partition>& layout,
                uint32_t erase_size,
                expected_run* run) {
  // Pieces found before the model gave up are still applied, and only then is the missing
  // partition reported.
  std::vector<model_piece> pieces;
  const bool placed = model_entry_pieces(e, layout, &pieces);
  for (const model_piece& piece : pieces) {
    if (!model_piece_aligned(piece, erase_size)) {
      run->report += format("erase section (0x%08x, 0x%08x) don't align\n",
                            piece.start_off, piece.end_off);
      return -3;
    }
    // Piece offsets count from their partition: start 0x40000 and start_off 0x10000 give flash
    // address 0x50000.
    const uint64_t at =
        model_partition_start(layout, piece.partition) + piece.start_off;
    mark_erased(run, at, at + model_erase_length(piece, erase_size));
    if (!piece.erase_only)
      mark_written(run, at, table.payload.data() + piece.data_off, piece.len);
  }
  if (!placed) {
    run->report += "Can't find the partition of image.\n";
    return -1;
  }
  return 0;
}

}  // namespace

// The remainder by 0xff lies in 0 to 254, so old content can't be mistaken for erased flash.
unsigned char old_flash_byte(uint32_t address) {
  uint32_t x = address * 0x9e3779b1u;
  x ^= x >> 15;
  x *= 0x85ebca6bu;
  x ^= x >> 13;
  return static_cast<unsigned char>((x >> 8) % 0xff);
}

// "0x40000(boot),0x80000(fs)ro" gives boot at 0 and a read-only fs at 0x40000. Base 0 also takes
// decimal and octal sizes.
int parse_layout(const std::string& text,
                 std::vector<board_partition>* parts,
                 std::string* problem) {
  parts->clear();
  uint64_t start = 0;
  const char* p = text.c_str();
  while (*p != '\0') {
    char* after = nullptr;
    const unsigned long long size = std::strtoull(p, &after, 0);
    if (after == p || size == 0 || *after != '(') {
      *problem = "bad partition size in layout: " + text;
      return -1;
    }
    const char* name_end = std::strchr(after, ')');
    if (name_end == nullptr) {
      *problem = "unclosed partition name in layout: " + text;
      return -1;
    }
    // Keeping the end within 32 bits makes the casts of start and size below lossless.
    if (start + size > UINT32_MAX) {
      *problem = "layout larger than 4 GiB: " + text;
      return -1;
    }
    p = name_end + 1;
    const bool read_only = std::strncmp(p, "ro", 2) == 0;
    if (read_only)
      p += 2;
    parts->push_back(
        {static_cast<uint32_t>(start), static_cast<uint32_t>(size),
         std::string(after + 1, static_cast<size_t>(name_end - after - 1)),
         read_only});
    start += size;
    if (*p == ',')
      ++p;
  }
  if (parts->empty()) {
    *problem = "empty layout";
    return -1;
  }
  return 0;
}

// Returns 0 even when the expected run itself fails, which shows in out->exit_status; -1 means no
// expectation could be made.
int expect_run(const std::vector<unsigned char>& bytes,
               const std::vector<board_partition>& parts,
               uint32_t erase_size,
               expected_run* out,
               std::string* problem) {
  model_table table;
  if (!model_parse_table(bytes, &table) || erase_size == 0 || parts.empty()) {
    *problem = "table shorter than 512 bytes, erase size 0 or no partitions";
    return -1;
  }
  std::vector<model_partition> layout;
  for (const board_partition& part : parts)
    layout.push_back({part.size, erase_size});
  // Partitions are contiguous from 0, so the end of the last is the flash length.
  const uint64_t total = uint64_t{parts.back().start} + parts.back().size;
  out->flash.resize(total);
  out->state.assign(total, kUntouched);
  for (uint64_t a = 0; a < total; ++a)
    out->flash[a] = old_flash_byte(static_cast<uint32_t>(a));
  out->report.clear();

  if (table.table_size > kLargestTableSize) {
    *problem = "table size beyond the 512-byte table area";
    return -1;
  }
  out->report += format("image table size:0x%08x\n", table.table_size);
  const uint64_t payload_length = table.payload.size();
  int status = 0;
  for (size_t k = 0; k < table.entries.size(); ++k) {
    const model_entry& e = table.entries[k];
    const uint32_t p = static_cast<uint32_t>(20 * k);
    // The end address is inclusive: 0x1000 to 0x1fff holds 0x1000 bytes. Testing end against start
    // first keeps the subtraction from wrapping, and the 64-bit sums cannot overflow.
    if (e.end < e.start || e.end == UINT32_MAX ||
        e.size > uint64_t{e.end} + 1 - e.start ||
        (e.size != 0 && uint64_t{e.offset} + e.size > payload_length)) {
      *problem = format("entry at index:%u is not a well-formed entry", p);
      return -1;
    }
    out->report += format(
        "index:%d\nreservations:0x%08x\noffset:0x%08x\nsize:0x%08x\n"
        "flash start address:0x%08x\nflash end address:0x%08x\n\n\n",
        static_cast<int>(p), e.reservations, e.offset, e.size, e.start, e.end);
    // The first failure ends the loop, but changes made by earlier entries stay in out.
    status = place_entry(e, table, layout, erase_size, out);
    if (status != 0)
      break;
  }
  out->report.append("fwupdate end!\n");
  // Reduced to a byte as a process exit status is: -3 becomes 253 and -1 becomes 255.
  out->exit_status = status & 0xff;
  return 0;
}
