#include "payload_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Two whole marks and a short third whose last pair of words has 5 bytes.
constexpr size_t kPayload = 2 * kSealMarkBytes + 13;

// A sealed section in a file, mapped private as the program's own is:
// a byte written to the file later is what the mapping reads.
class PayloadCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<unsigned char> bytes(kPayloadOffset + kPayload, 0);
    const uint32_t table_size = sizeof(image_entry);
    std::memcpy(bytes.data(), &table_size, 4);
    const image_entry entry{0x12345678, 0, static_cast<uint32_t>(kPayload), 0,
                            0x2ffff};
    std::memcpy(bytes.data() + kFirstEntryOffset, &entry, sizeof entry);
    for (size_t i = kPayloadOffset; i < bytes.size(); ++i)
      bytes[i] = static_cast<unsigned char>(i * 131 + (i >> 9));
    table_seal_write(bytes.data(), bytes.size(), 0);
    char name[] = "/tmp/payload_copy_XXXXXX";
    fd_ = mkstemp(name);
    ASSERT_GE(fd_, 0);
    unlink(name);
    ASSERT_EQ(write(fd_, bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    void* at = mmap(nullptr, bytes.size(), PROT_READ, MAP_PRIVATE, fd_, 0);
    ASSERT_NE(at, MAP_FAILED);
    view_ = {static_cast<const unsigned char*>(at), bytes.size()};
    ASSERT_EQ(payload_copy_begin(view_), 0);
    table_seal seal;
    char problem[kTableProblemChars];
    ASSERT_EQ(table_seal_check(view_, &seal, problem, payload_copy_marks()), 0)
        << problem;
    payload_copy_arm();
  }
  void TearDown() override {
    munmap(const_cast<unsigned char*>(view_.base), view_.length);
    close(fd_);
  }

  // The payload's bytes [at, at + n) as the run hands them out; false
  // when their mark no longer sums as checked.
  bool take(uint32_t at, uint32_t n, std::vector<unsigned char>* out) {
    piece_target t{view_.base + kPayloadOffset, static_cast<uint32_t>(kPayload),
                   0x30000, 0x10000};
    if (!payload_copy_target(&t, at, n))
      return false;
    const unsigned char* from = t.data + at;
    EXPECT_FALSE(from >= view_.base && from < view_.base + view_.length);
    out->assign(t.data + at, t.data + at + n);
    return true;
  }

  void flip(size_t section_at) {
    unsigned char b = static_cast<unsigned char>(~view_.base[section_at]);
    ASSERT_EQ(pwrite(fd_, &b, 1, static_cast<off_t>(section_at)), 1);
    ASSERT_EQ(view_.base[section_at], b);
  }

  int fd_ = -1;
  image_table_view view_{};
};

// Unchanged, every mark is handed out as packed, from a copy outside the
// mapping.
TEST_F(PayloadCopy, HandsOutEachMarkAsPacked) {
  for (const uint32_t at : {0u, 0xfe00u, 0x10000u, 0x1ffe0u,
                            static_cast<uint32_t>(kPayload) - 40}) {
    std::vector<unsigned char> got;
    ASSERT_TRUE(take(at, 40, &got)) << at;
    EXPECT_EQ(std::memcmp(got.data(), view_.base + kPayloadOffset + at, 40), 0)
        << at;
  }
}

// A byte of the file changed after the check, in each place a mark's
// sums read: a table byte digested with mark 0, the first word of a pair,
// the second word of a pair in a later mark, the short last pair. The
// mark it lies in is refused from then on, with its first payload byte;
// the other marks are still handed out.
TEST_F(PayloadCopy, RefusesTheMarkOfAChangedByte) {
  struct change {
    size_t section_at;
    uint32_t take_at;  // a payload byte of the same mark
    uint32_t mark;     // the payload offset reported
    uint32_t other;    // a payload byte of another mark
  };
  const uint32_t m1 = kSealMarkBytes - kSealDigestOffset;
  const change changes[] = {
      {kFirstEntryOffset + 9, 0x100, 0, m1 + 8},
      {kPayloadOffset + 0x800, 0x10, 0, m1},
      {kPayloadOffset + m1 + 0x4004, m1 + 0x100, m1, 0},
      {kPayloadOffset + kPayload - 1, static_cast<uint32_t>(kPayload) - 8,
       m1 + kSealMarkBytes, m1 + 0x20},
  };
  for (const change& c : changes) {
    SCOPED_TRACE(c.section_at);
    std::vector<unsigned char> got;
    flip(c.section_at);
    EXPECT_FALSE(take(c.take_at, 8, &got));
    EXPECT_EQ(payload_copy_changed_at(), c.mark);
    EXPECT_TRUE(take(c.other, 8, &got));
    TearDown();
    SetUp();
  }
}

}  // namespace
