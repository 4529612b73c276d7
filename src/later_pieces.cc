/*
 * Cuts the entries from a given position on and puts them through the same piece_decide as the
 * device update, keeping in table order the pieces that erase part of one partition. The lookup
 * relies on that order to find which kept piece has the last say over an offset.
 */
#include "later_pieces.h"

#include "burn_plan.h"
#include "piece_policy.h"

void later_pieces_find(const image_table_view& table,
                       uint32_t from,
                       const pelk_mtd_info* partitions,
                       const pelk_mtd_info* partition,
                       uint32_t erasesize,
                       later_pieces* out) {
  out->count = 0;
  const unsigned char* payload = table.base + kPayloadOffset;
  const uint32_t table_size = image_table_size(table);
  for (uint32_t p = from; p < table_size && out->count < kMaxSealedEntries;
       p += kEntryBytes) {
    burn_cursor cursor;
    burn_cut_begin(&cursor, image_table_entry(table, p), partitions);
    burn_piece piece;
    while (burn_cut_next(&cursor, &piece) == kCutPiece) {
      if (piece.partition != partition)
        continue;
      const uint32_t len = piece.erase_only ? 0 : piece.len;
      piece_decision decision;
      piece_decide({piece.start_off, piece.end_off, len, piece.erase_only},
                   erasesize, &decision);
      if (decision.status == kStatusOk && decision.erase.length != 0)
        out->pieces[out->count++] = {
            piece.start_off,
            {len != 0 ? payload + piece.data_off : payload, len,
             decision.erase.length, erasesize}};
      break;
    }
  }
}

const later_piece* later_piece_at(const later_pieces& later, uint32_t off) {
  // Backwards, so that of two extents over one offset the later entry's is returned.
  for (uint32_t i = later.count; i > 0; --i) {
    const later_piece& p = later.pieces[i - 1];
    // Subtracting after the first test cannot wrap and needs no sum that could pass 32 bits.
    if (off >= p.start_off && off - p.start_off < p.target.extent)
      return &p;
  }
  return nullptr;
}
