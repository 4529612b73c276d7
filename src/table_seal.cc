/*
 * Writes, reads and verifies the trailer that protects a table and its payload. Writing and
 * checking share table_seal_digest, so both cover the same bytes in the same order. A caller tests
 * table_seal_present before reading or checking, because those functions take the length and the
 * magic for granted.
 */
#include "table_seal.h"

#include <cstring>

#include "payload_copy.h"
#include "report.h"

bool table_seal_recorded(const unsigned char (&record)[kSealBytes]) {
  unsigned char any = 0;
  for (const unsigned char b : record)
    any |= b;
  return any != 0;
}

bool table_seal_present(const image_table_view& table) {
  // The length is tested first, so a short section is never read at the trailer's offset.
  return table.length >= kPayloadOffset &&
         std::memcmp(table.base + kSealOffset, kSealMagic, sizeof kSealMagic) ==
             0;
}

table_seal table_seal_read(const image_table_view& table) {
  table_seal seal;
  // Copied out rather than cast, so table.base needs no particular alignment.
  std::memcpy(&seal, table.base + kSealOffset, sizeof seal);
  return seal;
}

void table_seal_digest(const image_table_view& table,
                       unsigned char (&digest)[kSha256Bytes],
                       seal_mark* marks) {
  sha256_state s;
  sha256_begin(&s);
  const unsigned char* at = table.base;
  // The section less its 32 digest bytes: a payload of 256 gives 736.
  size_t left = table.length - kPayloadOffset + kSealDigestOffset;
  // Fed up to each mark's end: the run's pass digests and sums each
  // mark's bytes from one copy of them.
  while (left != 0) {
    // The first piece is the 480 table bytes, the next at most 65056 payload bytes, which
    // completes the first mark; later pieces are whole marks until the rest is shorter.
    size_t n = kSealMarkBytes - s.length % kSealMarkBytes;
    n = n < left ? n : left;
    if (at == table.base)
      n = kSealDigestOffset;
    sha256_add(
        &s,
        marks ? payload_copy_pass(at, static_cast<uint32_t>(n), s.length) : at,
        n);
    // After the first piece the pointer moves 512 although 480 bytes were digested, which skips
    // the stored digest.
    at += at == table.base ? kPayloadOffset : n;
    left -= n;
  }
  sha256_end(&s, digest);
}

int table_seal_check(const image_table_view& table,
                     table_seal* seal,
                     char (&problem)[kTableProblemChars],
                     seal_mark* marks) {
  problem[0] = '\0';
  *seal = table_seal_read(table);
  // Needs at least 512 bytes, or the subtraction wraps. The seal is filled before any test, so
  // after -1 it holds unverified fields.
  const size_t payload_length = table.length - kPayloadOffset;
  const uint32_t table_size = image_table_size(table);
  if (seal->version != kSealVersion) {
    format_text(problem, sizeof problem,
                "Image table refused: seal version %u is not known.",
                seal->version);
    return -1;
  }
  // The environment's flag scheme, the release and the retry mean nothing
  // without slots, a downgrade nothing without a release.
  const uint32_t slots_only =
      ((seal->flags & kSealSlots) != 0
           ? 0
           : kSealEnvActiveObsolete | kSealRelease | kSealRetry) |
      ((seal->flags & kSealRelease) != 0 ? 0 : kSealDowngrade);
  // Flags that lack the one they depend on count as unknown: downgrade with slots but no release,
  // 0x48, leaves 0x40 and is refused.
  if ((seal->flags & ~(kSealKnownFlags & ~slots_only)) != 0) {
    format_text(problem, sizeof problem,
                "Image table refused: seal flags 0x%08x hold unknown bits.",
                seal->flags);
    return -1;
  }
  if (seal->payload_length != payload_length) {
    format_text(problem, sizeof problem,
                "Image table refused: the seal names a payload of 0x%08x "
                "bytes, the section holds 0x%08zx.",
                seal->payload_length, payload_length);
    return -1;
  }
  if (table_size > kMaxSealedTableSize) {
    format_text(problem, sizeof problem,
                "Image table refused: table size 0x%08x reaches into the "
                "seal at byte %u.",
                table_size, static_cast<unsigned>(kSealOffset));
    return -1;
  }
  // The digest comes last, since it reads the whole section; an earlier refusal leaves the marks
  // untouched.
  unsigned char digest[kSha256Bytes];
  table_seal_digest(table, digest, marks);
  if (std::memcmp(digest, seal->digest, sizeof digest) != 0) {
    format_text(problem, sizeof problem,
                "Image table refused: the seal's digest does not match the "
                "table and payload.");
    return -1;
  }
  return 0;
}

void table_seal_write(unsigned char* base, size_t length, uint32_t flags) {
  table_seal seal{};
  std::memcpy(seal.magic, kSealMagic, sizeof kSealMagic);
  seal.version = kSealVersion;
  seal.flags = flags;
  seal.payload_length = static_cast<uint32_t>(length - kPayloadOffset);
  // The trailer must be in place before digesting, because its first 20 bytes are covered. The
  // digest field, still zero here, is skipped by the digest and filled in afterwards.
  std::memcpy(base + kSealOffset, &seal, sizeof seal);
  const image_table_view table{base, length};
  table_seal_digest(table, seal.digest);
  std::memcpy(base + kSealDigestOffset, seal.digest, kSha256Bytes);
}

void table_seal_hex(const unsigned char (&digest)[kSha256Bytes],
                    char (&hex)[2 * kSha256Bytes + 1]) {
  for (size_t i = 0; i < kSha256Bytes; ++i) {
    // High half first: 0xa5 becomes "a5".
    hex[2 * i] = "0123456789abcdef"[digest[i] >> 4];
    hex[2 * i + 1] = "0123456789abcdef"[digest[i] & 0xf];
  }
  hex[2 * kSha256Bytes] = '\0';
}
