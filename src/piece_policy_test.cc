/*
 * Checks piece_decide against a table of pieces: one loop runs each row and compares the status,
 * the problem line and both extents. The rows go from refused bounds through erase-only pieces to
 * write pieces, with block sizes from one byte to 0x18000 and offsets up to the top of the 32-bit
 * range. The rows share no state, so their order doesn't matter and a new case is just a new row.
 */
#include "piece_policy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// One row: the input for piece_decide and the decision expected of it. The starts of the extents
// have no field here, since the loop expects start_off for both, even when the piece is refused.
struct policy_case {
  const char* name;
  piece_request piece;
  uint32_t erasesize;
  int status;
  const char* problem;  // the failure's line, "" when the piece is accepted
  uint32_t erase_length;
  uint32_t write_length;
};

// Names for piece_request's erase_only, so that a row doesn't end its piece in a bare true or
// false.
constexpr bool kWrite = false;
constexpr bool kEraseOnly = true;

// Worked row: 0x18001 bytes in blocks of 0x18000 give (0x18001 + 0x17fff) / 0x18000 = 2 blocks, so
// 0x30000 bytes are erased, exactly the room of the piece. With 0x2800 bytes in a piece of 0x2000,
// the rounded 0x3000 is cut to 0x2000, while the write length stays 0x2800.
const policy_case kCases[] = {
    // Alignment of the piece's bounds, in the partition's own offsets.
    {"start off a block",
     {0x1000, 0x4000, 0x100, kWrite},
     0x2000,
     kStatusMisaligned,
     "erase section (0x00001000, 0x00004000) don't align",
     0,
     0},
    {"end off a block",
     {0, 0x2800, 0x100, kWrite},
     0x1000,
     kStatusMisaligned,
     "erase section (0x00000000, 0x00002800) don't align",
     0,
     0},
    {"erase-only piece off a block",
     {0x1000, 0x2000, 0, kEraseOnly},
     0x10000,
     kStatusMisaligned,
     "erase section (0x00001000, 0x00002000) don't align",
     0,
     0},
    {"widest offsets in the line",
     {0xfffff001u, 0xffffffffu, 1, kWrite},
     0x1000,
     kStatusMisaligned,
     "erase section (0xfffff001, 0xffffffff) don't align",
     0,
     0},
    {"erase size not a power of 2, aligned",
     {0x18000, 0x30000, 1, kWrite},
     0x18000,
     kStatusOk,
     "",
     0x18000,
     1},
    {"erase size not a power of 2, off a block",
     {0x10000, 0x30000, 1, kWrite},
     0x18000,
     kStatusMisaligned,
     "erase section (0x00010000, 0x00030000) don't align",
     0,
     0},
    // An erase-only piece erases all of itself.
    {"erase-only piece",
     {0x2000, 0x6000, 0, kEraseOnly},
     0x1000,
     kStatusOk,
     "",
     0x4000,
     0},
    {"empty erase-only piece",
     {0x2000, 0x2000, 0, kEraseOnly},
     0x1000,
     kStatusOk,
     "",
     0,
     0},
    {"reversed erase-only piece erases nothing",
     {0x2000, 0x1000, 0, kEraseOnly},
     0x1000,
     kStatusOk,
     "",
     0,
     0},
    // A write piece erases the blocks its data covers, within the piece.
    {"no data, no erase", {0, 0x4000, 0, kWrite}, 0x1000, kStatusOk, "", 0, 0},
    {"one byte, one block",
     {0, 0x4000, 1, kWrite},
     0x1000,
     kStatusOk,
     "",
     0x1000,
     1},
    {"exactly one block",
     {0, 0x4000, 0x1000, kWrite},
     0x1000,
     kStatusOk,
     "",
     0x1000,
     0x1000},
    {"one byte more: two blocks",
     {0, 0x4000, 0x1001, kWrite},
     0x1000,
     kStatusOk,
     "",
     0x2000,
     0x1001},
    {"fills the piece",
     {0x1000, 0x4000, 0x3000, kWrite},
     0x1000,
     kStatusOk,
     "",
     0x3000,
     0x3000},
    {"small data, big blocks",
     {0, 0x40000, 0x444, kWrite},
     0x10000,
     kStatusOk,
     "",
     0x10000,
     0x444},
    {"whole blocks up to the piece's end",
     {0, 0x20000, 0x1ffff, kWrite},
     0x10000,
     kStatusOk,
     "",
     0x20000,
     0x1ffff},
    {"never past the piece",
     {0, 0x2000, 0x2800, kWrite},
     0x1000,
     kStatusOk,
     "",
     0x2000,
     0x2800},
    {"piece shorter than a block",
     {0, 0, 0x10, kWrite},
     0x10000,
     kStatusOk,
     "",
     0,
     0x10},
    {"erase size not a power of 2, one block",
     {0, 0x30000, 1, kWrite},
     0x18000,
     kStatusOk,
     "",
     0x18000,
     1},
    {"erase size not a power of 2",
     {0, 0x30000, 0x18001, kWrite},
     0x18000,
     kStatusOk,
     "",
     0x30000,
     0x18001},
    {"no 32-bit wrap",
     {0, 0xfffff000u, 0xfffffff0u, kWrite},
     0x1000,
     kStatusOk,
     "",
     0xfffff000u,
     0xfffffff0u},
    {"whole 32-bit range",
     {0, 0xffff0000u, 0xffffffffu, kWrite},
     0x10000,
     kStatusOk,
     "",
     0xffff0000u,
     0xffffffffu},
    {"one-byte blocks up to the last flash address",
     {0, 0xffffffffu, 0xffffffffu, kWrite},
     1,
     kStatusOk,
     "",
     0xffffffffu,
     0xffffffffu},
    {"reversed piece erases nothing",
     {0x2000, 0x1000, 0x100, kWrite},
     0x1000,
     kStatusOk,
     "",
     0,
     0x100},
};

TEST(PiecePolicy, DecidesAlignmentEraseAndWrite) {
  for (const policy_case& c : kCases) {
    // Puts the row's name in the message, as every row fails at the same lines.
    SCOPED_TRACE(c.name);
    piece_decision d;
    // Junk in every byte first: a field that piece_decide left unset would show up as 0x5a bytes
    // and not pass as a lucky zero.
    std::memset(&d, 0x5a, sizeof d);
    piece_decide(c.piece, c.erasesize, &d);
    EXPECT_EQ(d.status, c.status);
    // For an accepted piece this holds only if problem was terminated at its first byte.
    EXPECT_EQ(std::string(d.problem), c.problem);
    EXPECT_EQ(d.erase.start, c.piece.start_off);
    EXPECT_EQ(d.erase.length, c.erase_length);
    EXPECT_EQ(d.write.start, c.piece.start_off);
    EXPECT_EQ(d.write.length, c.write_length);
  }
}

}  // namespace
