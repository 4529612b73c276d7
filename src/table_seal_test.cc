/*
 * Exercises the seal, a trailer between image table and payload holding a version, flags, the
 * payload length and a digest. sealed_table builds a good section in memory, and check reduces the
 * verdict on a section to a string: "absent", the refusal text, or empty when accepted. The tests
 * damage copies and compare exact texts, so they also fix which check reports first when several
 * would fail.
 */
#include "table_seal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Two entries, a payload of 0x300 bytes, sealed.
std::vector<unsigned char> sealed_table(uint32_t flags = kSealKnownFlags) {
  std::vector<unsigned char> bytes(kPayloadOffset + 0x300, 0);
  const uint32_t table_size = 40;
  std::memcpy(bytes.data(), &table_size, 4);
  // The two payload ranges, 0x200 bytes at 0 and 0x100 at 0x200, fill the 0x300 bytes exactly; 40
  // is two entries of 20 bytes.
  const image_entry entries[] = {{0x12345678, 0, 0x200, 0x1000, 0x1fff},
                                 {0x12345678, 0x200, 0x100, 0x4000, 0x4fff}};
  std::memcpy(bytes.data() + kFirstEntryOffset, entries, sizeof entries);
  for (size_t i = kPayloadOffset; i < bytes.size(); ++i)
    bytes[i] = static_cast<unsigned char>(i * 13 + 5);
  // Sealing comes last because the digest covers the table and payload written above.
  table_seal_write(bytes.data(), bytes.size(), flags);
  return bytes;
}

std::string check(const std::vector<unsigned char>& bytes) {
  char problem[kTableProblemChars];
  table_seal seal;
  const image_table_view view{bytes.data(), bytes.size()};
  if (!table_seal_present(view))
    return "absent";
  // problem starts uninitialised, so it is read only after a nonzero status.
  return table_seal_check(view, &seal, problem) == 0 ? "" : problem;
}

TEST(TableSeal, SealedTableIsAcceptedAndPlainOneHasNoSeal) {
  const std::vector<unsigned char> bytes = sealed_table();
  EXPECT_EQ(check(bytes), "");
  const table_seal seal = table_seal_read({bytes.data(), bytes.size()});
  EXPECT_EQ(seal.version, kSealVersion);
  EXPECT_EQ(seal.flags, kSealKnownFlags);
  EXPECT_EQ(seal.payload_length, 0x300u);
  EXPECT_EQ(0, std::memcmp(bytes.data() + 460, "FWSEAL\r\n", 8));

  std::vector<unsigned char> plain = bytes;
  std::memset(plain.data() + kSealOffset, 0, kSealBytes);
  EXPECT_EQ(check(plain), "absent");
  // The magic at 460 to 467 survives this cut, so presence depends on the section's length too.
  EXPECT_EQ(check({bytes.begin(), bytes.begin() + 511}), "absent");
}

// One flipped bit anywhere the digest covers, or in the digest itself, is
// refused; so are a cut section and fields this updater does not know.
TEST(TableSeal, EveryDamageIsRefused) {
  const std::string digest =
      "Image table refused: the seal's digest does not match the table and "
      "payload.";
  const std::vector<unsigned char> good = sealed_table();
  // Byte 459 is zero fill just before the seal, so the digest must cover more than the entries in
  // use.
  for (size_t at : {size_t{0}, size_t{4}, size_t{13}, size_t{100}, size_t{459},
                    kPayloadOffset, good.size() - 1, kSealDigestOffset,
                    kPayloadOffset - 1}) {
    std::vector<unsigned char> bad = good;
    bad[at] ^= 0x10;
    EXPECT_EQ(check(bad), digest) << "byte " << at;
  }
  // From here to the flags case nothing is sealed again: the digest is stale too, yet the length,
  // version or flags must be named first.
  std::vector<unsigned char> bad = good;
  bad.pop_back();
  EXPECT_EQ(check(bad),
            "Image table refused: the seal names a payload of 0x00000300 "
            "bytes, the section holds 0x000002ff.");
  bad = good;
  bad[kSealOffset + 8] = 2;
  EXPECT_EQ(check(bad), "Image table refused: seal version 2 is not known.");
  bad = good;
  // Flags are stored low byte first from offset 12, so this sets bit 8: 0xff becomes 0x1ff.
  bad[kSealOffset + 13] |= 0x01;
  EXPECT_EQ(check(bad),
            "Image table refused: seal flags 0x000001ff hold unknown bits.");
  // The environment's flag scheme, the release and the retry mean nothing
  // without slots, a downgrade nothing without a release.
  const struct {
    uint32_t flags;
    bool known;
  } cases[] = {
      {kSealEnvActiveObsolete, false},
      {kSealEnvActiveObsolete | kSealSlots, true},
      {kSealRelease, false},
      {kSealRelease | kSealDowngrade, false},
      {kSealSlots | kSealDowngrade, false},
      {kSealSlots | kSealRelease, true},
      {kSealSlots | kSealRelease | kSealDowngrade, true},
      {kSealRetry, false},
      {kSealRetry | kSealRelease | kSealDowngrade, false},
      {kSealSlots | kSealRetry, true},
  };
  for (const auto& c : cases) {
    bad = good;
    // Sealing again makes the digest match, leaving the flag combination as the only ground for
    // refusal.
    table_seal_write(bad.data(), bad.size(), c.flags);
    char line[80];
    std::snprintf(line, sizeof line,
                  "Image table refused: seal flags 0x%08x hold unknown bits.",
                  c.flags);
    EXPECT_EQ(check(bad), c.known ? "" : line) << c.flags;
  }

  // Entries reaching into the trailer, even when sealed over.
  bad = good;
  // 440 + 20 = 460 (0x1cc), one entry over the limit.
  const uint32_t table_size = kMaxSealedTableSize + 20;
  std::memcpy(bad.data(), &table_size, 4);
  table_seal_write(bad.data(), bad.size(), kSealKnownFlags);
  EXPECT_EQ(check(bad),
            "Image table refused: table size 0x000001cc reaches into the seal "
            "at byte 460.");
  // The limit itself, 440 bytes or 22 entries, is still accepted.
  std::memcpy(bad.data(), &kMaxSealedTableSize, 4);
  table_seal_write(bad.data(), bad.size(), kSealKnownFlags);
  EXPECT_EQ(check(bad), "");
}

TEST(TableSeal, DigestHex) {
  unsigned char digest[kSha256Bytes];
  for (size_t i = 0; i < kSha256Bytes; ++i)
    digest[i] = static_cast<unsigned char>((i % 16) * 0x11);
  // Two digits a byte, plus the NUL that the std::string below stops at.
  char hex[2 * kSha256Bytes + 1];
  table_seal_hex(digest, hex);
  EXPECT_EQ(std::string(hex),
            "00112233445566778899aabbccddeeff0011223344556677"
            "8899aabbccddeeff");
}

}  // namespace
