#include "progress.h"

#include <gtest/gtest.h>

namespace {

// A data entry or piece counts its data bytes, whatever its range; an
// erase-only one counts its range. Bytes done stop at the piece's own.
TEST(ProgressBytes, DataOrTheRangeOfAnEraseOnlyPiece) {
  EXPECT_EQ(progress_bytes(false, 0x2800, 0x4000), 0x2800u);
  EXPECT_EQ(progress_bytes(true, 0, 0x4000), 0x4000u);
  // A piece of a data entry after its data ended counts nothing.
  EXPECT_EQ(progress_bytes(false, 0, 0x8000), 0u);
  EXPECT_EQ(progress_bytes(false, 0x0800, 0x2000, 0x0000), 0x0000u);
  EXPECT_EQ(progress_bytes(false, 0x0800, 0x2000, 0x0400), 0x0400u);
  EXPECT_EQ(progress_bytes(false, 0x0800, 0x2000, 0x1000), 0x0800u);
  EXPECT_EQ(progress_bytes(true, 0, 0x2000, 0x1000), 0x1000u);
  EXPECT_EQ(progress_bytes(true, 0, 0x2000, 0x2000), 0x2000u);
  EXPECT_EQ(progress_bytes(false, 0xffffffff, 0xffffffff), 0xffffffffu);
}

}  // namespace
