/*
 * Cuts the address range of each table entry at partition boundaries into pieces, then turns a
 * piece into its log lines (model_piece_log) or its effect on the flash (model_apply). Both take
 * the erase length from model_erase_length, so log and contents agree. Offsets inside a piece
 * count from the start of its partition, and model_apply adds the partition's flash address.
 */
#include "flash_model.h"

#include <fcntl.h>

#include "file_text.h"
#include "le_words.h"
#include "text_format.h"

uint64_t model_partition_start(const std::vector<model_partition>& layout,
                               size_t n) {
  uint64_t start = 0;
  for (size_t i = 0; i < n; ++i)
    start += layout[i].size;
  return start;
}

bool model_parse_table(const std::vector<unsigned char>& bytes,
                       model_table* table) {
  if (bytes.size() < 512)
    return false;
  table->table_size = le32_at(bytes, 0);
  table->entries.clear();
  // The 64-bit p cannot wrap even for a table size near 2^32, and the second test ends the loop
  // once a whole entry no longer fits in bytes. A size of 40 gives entries at 0 and 20.
  for (uint64_t p = 0; p < table->table_size && 4 + p + 20 <= bytes.size();
       p += 20) {
    const size_t at = static_cast<size_t>(4 + p);
    table->entries.push_back({le32_at(bytes, at), le32_at(bytes, at + 4),
                              le32_at(bytes, at + 8), le32_at(bytes, at + 12),
                              le32_at(bytes, at + 16)});
  }
  table->payload.assign(bytes.begin() + 512, bytes.end());
  return true;
}

bool model_read_table(const std::string& path, model_table* table) {
  std::string text;
  return read_file_text(path, &text) &&
         model_parse_table(std::vector<unsigned char>(text.begin(), text.end()),
                           table);
}

bool model_entry_pieces(const model_entry& e,
                        const std::vector<model_partition>& layout,
                        std::vector<model_piece>* pieces) {
  // The end address is inclusive; adding one in 64 bits keeps 0xffffffff from wrapping to 0.
  const uint64_t range_end = uint64_t{e.end} + 1;
  uint64_t at = e.start;
  uint32_t data_off = e.offset;
  uint32_t left = e.size;
  uint64_t start = 0;
  for (size_t n = 0; n < layout.size(); ++n) {
    const uint64_t end = start + layout[n].size;
    // Once a piece is cut, at is the start of the next partition, so the following partitions
    // match until the range ends. With 0x2000-byte partitions, size 0x1800 over 0x1000..0x4fff
    // gives lengths 0x1000, 0x800 and 0.
    if (at >= start && at < end) {
      const uint64_t piece_end = range_end < end ? range_end : end;
      const uint32_t room = static_cast<uint32_t>(piece_end - at);
      const uint32_t len = left < room ? left : room;
      // The erase-only mark comes from the entry's size, not from len: a piece reached after the
      // data ran out has len 0 but is not erase-only, so its erase length is 0.
      pieces->push_back({n, static_cast<uint32_t>(at - start),
                         static_cast<uint32_t>(piece_end - start), data_off,
                         len, e.size == 0});
      data_off += len;  // the next piece goes on from here
      left -= len;
      at = piece_end;
      if (at == range_end)
        return true;
    }
    start = end;
  }
  return false;
}

std::vector<model_piece> model_pieces(
    const model_table& table,
    const std::vector<model_partition>& layout) {
  std::vector<model_piece> pieces;
  for (const model_entry& e : table.entries) {
    if (!model_entry_pieces(e, layout, &pieces))
      break;  // the run stops at an entry it cannot place
  }
  return pieces;
}

bool model_piece_aligned(const model_piece& piece, uint32_t erasesize) {
  return piece.start_off % erasesize == 0 && piece.end_off % erasesize == 0;
}

uint32_t model_erase_length(const model_piece& piece, uint32_t erasesize) {
  const uint32_t room = piece.end_off - piece.start_off;
  if (piece.erase_only)
    return room;
  // Summed in 64 bits so that a length near 2^32 does not wrap. With 0x1000-byte blocks, 0x1800
  // bytes round up to 0x2000. erasesize must not be 0.
  const uint64_t blocks = (uint64_t{piece.len} + erasesize - 1) / erasesize;
  return blocks * erasesize < room ? static_cast<uint32_t>(blocks * erasesize)
                                   : room;
}

std::string model_device(size_t n) {
  return format("/dev/mtd%zu", n);
}

std::vector<std::string> model_piece_log(
    const model_piece& piece,
    const std::vector<model_partition>& layout) {
  const model_partition& p = layout[piece.partition];
  const std::string dev = model_device(piece.partition);
  const char* d = dev.c_str();
  std::vector<std::string> lines = {
      format("open %s flags=0x%08x -> fd", d,
             static_cast<unsigned>(O_RDWR | O_SYNC)),
      format("getinfo %s -> 0 size=0x%08x erasesize=0x%08x", d, p.size,
             p.erasesize),
      format("erase %s start=0x%08x len=0x%08x -> 0", d, piece.start_off,
             model_erase_length(piece, p.erasesize))};
  // A piece that has no data logs its erase, even one of length 0, but no seek or write.
  if (!piece.erase_only && piece.len != 0) {
    lines.push_back(format("seek %s offset=0x%08x whence=SET -> 0x%08x", d,
                           piece.start_off, piece.start_off));
    lines.push_back(format("write %s pos=0x%08x len=0x%08x -> %u", d,
                           piece.start_off, piece.len, piece.len));
  }
  lines.push_back(format("close %s -> 0", d));
  return lines;
}

std::vector<unsigned char> model_old_flash(size_t length) {
  std::vector<unsigned char> flash(length);
  // The remainder is at most 250, which rules out 0xff; the i >> 12 term moves the pattern on by
  // one more every 4 KiB.
  for (size_t i = 0; i < length; ++i)
    flash[i] = static_cast<unsigned char>((i * 7 + (i >> 12)) % 251);
  return flash;
}

void model_apply(const model_piece& piece,
                 const model_table& table,
                 const std::vector<model_partition>& layout,
                 std::vector<unsigned char>* flash,
                 uint32_t data_limit) {
  const model_partition& p = layout[piece.partition];
  const uint64_t base =
      model_partition_start(layout, piece.partition) + piece.start_off;
  const uint32_t erased = model_erase_length(piece, p.erasesize);
  // Erasing first leaves 0xff between the end of the data and the end of the last block. The flash
  // must already reach base + erased.
  for (uint32_t i = 0; i < erased; ++i)
    (*flash)[base + i] = 0xff;
  const uint32_t len = piece.len < data_limit ? piece.len : data_limit;
  for (uint32_t i = 0; i < len; ++i)
    (*flash)[base + i] = table.payload[uint64_t{piece.data_off} + i];
}
