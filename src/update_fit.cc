#include "update_fit.h"

#include "burn_plan.h"
#include "piece_policy.h"
#include "report.h"

namespace {

// The cause of a piece's failure before its erase, or kStatusOk.
int piece_fit(const burn_piece& piece,
              const partition_geometry& geometry,
              piece_decision* decision) {
  if (geometry.erasesize == 0) {
    format_text(decision->problem, sizeof decision->problem,
                "has an erase size of 0");
    return kStatusNotMtd;
  }
  piece_decide({piece.start_off, piece.end_off, piece.len, piece.erase_only},
               geometry.erasesize, decision);
  return decision->status;
}

// The first entry whose range reaches [from, to), as a byte position p,
// or -1.
int first_reaching(const image_table_view& table, uint32_t from, uint32_t to) {
  const uint32_t table_size = image_table_size(table);
  for (uint32_t p = 0; p < table_size; p += kEntryBytes) {
    const image_entry e = image_table_entry(table, p);
    if (e.flash_start_address < to && e.flash_end_address >= from)
      return static_cast<int>(p);
  }
  return -1;
}

// Whole devices listed beside their partitions (see update_fit.h): an
// update that reaches both writes the same blocks twice.
int whole_and_part_check(const image_table_view& table,
                         const pelk_mtd_info* partitions,
                         uint32_t* failed,
                         char (&problem)[kTableProblemChars]) {
  int status = kStatusOk;
  for (const pelk_mtd_info* m = partitions; m; m = m->next) {
    // The last of the two or more partitions after m that fill it.
    const uint32_t size = m->end - m->start;
    const pelk_mtd_info* last = m->next;
    while (last && last->end - m->end < size)
      last = last->next;
    // Only a listing made of such groups alone is taken for one.
    if (!last || last == m->next || last->end - m->end != size)
      return kStatusOk;
    const int whole = first_reaching(table, m->start, m->end);
    const int part = first_reaching(table, m->end, last->end);
    if (status == kStatusOk && whole >= 0 && part >= 0) {
      *failed = static_cast<uint32_t>(whole > part ? whole : part);
      format_text(problem, sizeof problem,
                  "Image table refused: index:%d and index:%d reach %s "
                  "and its partitions.",
                  whole, part, m->dev_path);
      status = kStatusRefused;
    }
    m = last;
  }
  return status;
}

}  // namespace

int update_fit_check(const image_table_view& table,
                     const pelk_mtd_info* partitions,
                     const partition_geometry* geometry,
                     size_t count,
                     uint32_t* failed,
                     char (&problem)[kTableProblemChars]) {
  problem[0] = '\0';
  const uint32_t table_size = image_table_size(table);
  for (uint32_t p = 0; p < table_size; p += kEntryBytes) {
    *failed = p;
    burn_cursor cursor;
    burn_cut_begin(&cursor, image_table_entry(table, p), partitions);
    burn_piece piece;
    burn_cut_result cut;
    // An entry's pieces come in map order: the partition's index is
    // counted on from the last piece's, one pass over the map an entry.
    const pelk_mtd_info* at = partitions;
    size_t k = 0;
    while ((cut = burn_cut_next(&cursor, &piece)) == kCutPiece) {
      for (; at != piece.partition; at = at->next)
        ++k;
      const partition_geometry g = geometry_at(*at, k, geometry, count);
      if (!g.known)
        continue;
      piece_decision decision;
      const int status = piece_fit(piece, g, &decision);
      if (status != kStatusOk) {
        format_text(problem, sizeof problem,
                    "Image table refused: index:%u %s %s.", p,
                    piece.partition->dev_path, decision.problem);
        return status;
      }
    }
    if (cut != kCutDone) {
      format_text(problem, sizeof problem,
                  "Image table refused: index:%u no partition holds "
                  "0x%08x.",
                  p, cursor.cur);
      return kStatusNotFound;
    }
  }
  return whole_and_part_check(table, partitions, failed, problem);
}

int slot_env_fit_check(const slot_record& record,
                       const pelk_mtd_info* partitions,
                       char (&problem)[kTableProblemChars]) {
  const uint32_t size = record.env_size;
  for (int k = 0; k < 2; ++k) {
    const pelk_mtd_info* p =
        slot_partition_of(partitions, record.env_copy[k], size);
    const uint32_t off = record.env_copy[k] - p->start;
    if (p->erasesize_listed && p->erasesize != 0 &&
        (off % p->erasesize != 0 || size % p->erasesize != 0)) {
      format_text(problem, sizeof problem,
                  "Image table refused: environment copy %d %s erase section "
                  "(0x%08x, 0x%08x) don't align.",
                  k + 1, p->dev_path, off, off + size);
      return kStatusMisaligned;
    }
  }
  return kStatusOk;
}
