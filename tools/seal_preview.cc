#include "seal_preview.h"

#include "block_walk.h"
#include "table_seal.h"

seal_status seal_status_of(const image_table_view& table) {
  seal_status s{};
  s.present = table_seal_present(table);
  if (!s.present)
    return s;
  table_seal seal;
  char problem[kTableProblemChars];
  s.valid = table_seal_check(table, &seal, problem) == 0;
  const table_seal stored = table_seal_read(table);
  s.flags = stored.flags;
  char hex[2 * kSha256Bytes + 1];
  table_seal_hex(stored.digest, hex);
  s.digest = hex;
  s.problem = s.valid ? "" : problem;
  s.skip_unchanged = s.valid && (stored.flags & kSealSkipUnchanged) != 0;
  s.verify = s.valid && (stored.flags & kSealVerify) != 0;
  return s;
}

void report_seal(FILE* out, const seal_status& seal) {
  if (!seal.present) {
    std::fputs(
        "seal: none (a plain table: every block is erased and written, "
        "nothing is read back)\n",
        out);
    return;
  }
  std::fprintf(out,
               "seal: %s, sha256 %s, flags 0x%08x (verify %s, "
               "skip-unchanged %s)\n",
               seal.valid ? "valid" : "INVALID", seal.digest.c_str(),
               seal.flags, (seal.flags & kSealVerify) ? "on" : "off",
               (seal.flags & kSealSkipUnchanged) ? "on" : "off");
}

int predict_flash(const image_table_view& table,
                  const flash_layout& layout,
                  const update_plan& plan,
                  const seal_status& seal,
                  const std::vector<unsigned char>& image,
                  std::vector<piece_prediction>* pieces,
                  std::string* error) {
  pieces->clear();
  const uint64_t needed =
      layout.partitions.empty() ? 0 : layout.partitions.back().mtd->end;
  if (image.size() < needed) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "the flash image is 0x%08zx bytes, shorter than the "
                  "0x%08llx bytes of the partitions",
                  image.size(), static_cast<unsigned long long>(needed));
    *error = line;
    return -1;
  }
  const unsigned char* payload = table.base + kPayloadOffset;
  for (const plan_entry& e : plan.entries) {
    for (const plan_piece& p : e.pieces) {
      if (p.status != kStatusOk || !p.erase_known)
        continue;
      const burn_piece& c = p.cut;
      block_walk walk;
      block_walk_begin(&walk, c, payload, p.erase_length,
                       layout.partitions[p.partition].erasesize,
                       seal.skip_unchanged);
      flash_reader flash =
          flash_in_dump(image.data() + c.partition->start + c.start_off);
      piece_prediction out{};
      block_run run{};
      while (block_walk_next(&walk, &flash, &out, nullptr, &run)) {
        out.bytes_erased += run_length(walk.target, run);
        out.bytes_written += run_data_length(walk.target, run);
      }
      pieces->push_back(out);
    }
  }
  return 0;
}

void report_prediction(FILE* out,
                       const update_plan& plan,
                       const std::vector<piece_prediction>& pieces) {
  std::fputs("on the flash image:\n", out);
  piece_prediction total{};
  size_t k = 0;
  for (const plan_entry& e : plan.entries) {
    for (const plan_piece& p : e.pieces) {
      if (p.status != kStatusOk || !p.erase_known || k >= pieces.size())
        continue;
      const piece_prediction& x = pieces[k++];
      std::fprintf(out,
                   "  index:%d %s start 0x%08x blocks changed %u unchanged "
                   "%u, erase 0x%08x write 0x%08x\n",
                   static_cast<int>(e.p), p.cut.partition->dev_path,
                   p.cut.start_off, x.blocks_changed, x.blocks_unchanged,
                   x.bytes_erased, x.bytes_written);
      total.blocks_changed += x.blocks_changed;
      total.blocks_unchanged += x.blocks_unchanged;
      total.bytes_erased += x.bytes_erased;
      total.bytes_written += x.bytes_written;
    }
  }
  std::fprintf(out,
               "total: blocks changed %u unchanged %u, bytes erased 0x%08x "
               "written 0x%08x\n",
               total.blocks_changed, total.blocks_unchanged, total.bytes_erased,
               total.bytes_written);
}
