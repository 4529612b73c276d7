/*
 * Works out what to erase and write for one piece; both extents start with length 0, so an early
 * return leaves nothing to do beyond what it set itself.
 */
#include "piece_policy.h"

#include "report.h"

void piece_decide(const piece_request& piece,
                  uint32_t erasesize,
                  piece_decision* out) {
  *out =
      piece_decision{kStatusOk, {}, {piece.start_off, 0}, {piece.start_off, 0}};
  if (piece.start_off % erasesize != 0 || piece.end_off % erasesize != 0) {
    format_text(out->problem, sizeof out->problem,
                "erase section (0x%08x, 0x%08x) don't align", piece.start_off,
                piece.end_off);
    out->status = kStatusMisaligned;
    return;
  }
  // Reversed bounds give room 0, so the subtraction can't wrap.
  const uint64_t room =
      piece.end_off >= piece.start_off ? piece.end_off - piece.start_off : 0;
  if (piece.erase_only) {
    out->erase.length = static_cast<uint32_t>(room);
    return;
  }
  // Division, not a mask: erase sizes need not be powers of two.
  const uint64_t blocks = (uint64_t{piece.len} + erasesize - 1) / erasesize;
  // Kept in 64 bits: 0xfffffff0 bytes in 0x1000-byte blocks round up to 0x100000000, which would
  // be 0 in 32 bits.
  const uint64_t rounded = blocks * erasesize;
  out->erase.length = static_cast<uint32_t>(rounded < room ? rounded : room);
  out->write.length = piece.len;
}
