/*
 * Builds the finished flash by applying every piece, then compares the old flash with it block by
 * block, entry by entry. Neighbouring blocks that differ are gathered into a run, which close_run
 * turns into log lines and byte counts. The decisions change the calls and the counts in the
 * report, but not the resulting flash.
 */
#include "sealed_model.h"

#include "text_format.h"

namespace {

// The seal's SHA-256 digest: the last 32 bytes of the table area.
constexpr size_t kDigestAt = 480;
constexpr size_t kTableArea = 512;

// The calls and counts of one entry's runs of differing blocks.
struct entry_tally {
  // The first two count blocks, the last two bytes; each entry starts from zero.
  uint32_t changed = 0, unchanged = 0, erased = 0, written = 0;
};

// Erases the run of `blocks` blocks from block `first` of `piece`, then
// writes the piece's data that falls inside it.
void close_run(const model_piece& piece,
               uint32_t erasesize,
               uint32_t first,
               uint32_t blocks,
               std::vector<std::string>* calls,
               entry_tally* tally) {
  const std::string dev = model_device(piece.partition);
  const uint32_t at = first * erasesize, length = blocks * erasesize;
  calls->push_back(format("erase %s start=0x%08x len=0x%08x -> 0", dev.c_str(),
                          piece.start_off + at, length));
  tally->erased += length;
  // Clips the write to the data, since a run can end in the padding of the last block. With len
  // 0x2100 and 0x1000-byte blocks, a run of block 2 alone erases 0x1000 bytes at 0x2000 but writes
  // only 0x100.
  const uint32_t end = piece.len < at + length ? piece.len : at + length;
  if (piece.erase_only || end <= at)
    return;
  calls->push_back(format("seek %s offset=0x%08x whence=SET -> 0x%08x",
                          dev.c_str(), piece.start_off + at,
                          piece.start_off + at));
  calls->push_back(format("write %s pos=0x%08x len=0x%08x -> %u", dev.c_str(),
                          piece.start_off + at, end - at, end - at));
  tally->written += end - at;
}

}  // namespace

std::vector<model_block> model_piece_blocks(
    const model_piece& piece,
    const std::vector<model_partition>& layout) {
  const uint32_t es = layout[piece.partition].erasesize;
  const uint64_t base =
      model_partition_start(layout, piece.partition) + piece.start_off;
  std::vector<model_block> blocks;
  // For a piece with aligned ends the erase length is a multiple of es, so every block is whole. A
  // piece with nothing to erase gives no blocks; es must not be 0, or the loop would not end.
  for (uint32_t at = 0; at < model_erase_length(piece, es); at += es)
    blocks.push_back({piece.partition, base + at, es});
  return blocks;
}

bool expect_sealed_run(const std::vector<unsigned char>& bytes,
                       const std::vector<model_partition>& layout,
                       const std::vector<unsigned char>& before,
                       const sealed_decisions& decisions,
                       sealed_expectation* x) {
  model_table table;
  if (!model_parse_table(bytes, &table))
    return false;
  *x = sealed_expectation{};
  // This copy takes all the updates before the loops below start, while before keeps the old
  // bytes, so the two can be compared throughout.
  x->flash = before;
  for (const model_piece& piece : model_pieces(table, layout))
    model_apply(piece, table, layout, &x->flash);

  std::string digest;
  for (size_t i = kDigestAt; i < kTableArea; ++i)
    digest += format("%02x", bytes[i]);
  x->out = format("image table size:0x%08x\n", table.table_size) +
           "image table seal checked, sha256:" + digest + "\n";
  // Lives outside the entry loop because it marks the first block of the whole run, not of each
  // entry.
  bool first_block = true;
  for (size_t k = 0; k < table.entries.size(); ++k) {
    const model_entry& e = table.entries[k];
    x->out += format(
        "index:%zu\nreservations:0x%08x\noffset:0x%08x\nsize:0x%08x\n"
        "flash start address:0x%08x\nflash end address:0x%08x\n\n\n",
        20 * k, e.reservations, e.offset, e.size, e.start, e.end);
    // A table holding just this entry lets model_pieces cut it alone, so the tally and report
    // lines stay per entry.
    model_table one = table;
    one.entries = {e};
    entry_tally tally;
    for (const model_piece& piece : model_pieces(one, layout)) {
      const uint32_t es = layout[piece.partition].erasesize;
      const std::vector<model_block> blocks = model_piece_blocks(piece, layout);
      uint32_t run_first = 0, run_blocks = 0;
      for (uint32_t b = 0; b < blocks.size(); ++b) {
        // Starting at true skips the byte comparison below, so a forced block counts as changed
        // even if its contents already match.
        bool differs = !decisions.skip_unchanged ||
                       (first_block && decisions.first_block_differs);
        for (uint32_t i = 0; i < es && !differs; ++i)
          differs = before[blocks[b].at + i] != x->flash[blocks[b].at + i];
        first_block = false;
        ++(differs ? tally.changed : tally.unchanged);
        if (differs && run_blocks++ == 0)
          run_first = b;
        // An unchanged block ends the open run: changed, unchanged, changed gives two separate
        // erases.
        if (!differs && run_blocks != 0) {
          close_run(piece, es, run_first, run_blocks, &x->calls, &tally);
          run_blocks = 0;
        }
      }
      // Closes a run that reaches the last block. Runs do not carry over to the next piece, whose
      // offsets may belong to another partition.
      if (run_blocks != 0)
        close_run(piece, es, run_first, run_blocks, &x->calls, &tally);
    }
    x->out += format(
        "blocks changed:%u unchanged:%u, bytes erased:0x%08x "
        "written:0x%08x\n",
        tally.changed, tally.unchanged, tally.erased, tally.written);
  }
  x->out += "fwupdate end!\n";
  return true;
}
