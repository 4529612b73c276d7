// The seal of a table: a trailer in the last bytes of the 512-byte table
// area, in the fill that the table format leaves unread. It names the
// payload's length and holds a SHA-256 digest over every other byte of the
// section, so a damaged copy is refused before any device is opened.
//
//   460  magic     "FWSEAL\r\n"
//   468  version   1
//   472  flags     kSealVerify | kSealSkipUnchanged | kSealBound | kSealSlots
//                  | kSealEnvActiveObsolete | kSealRelease | kSealDowngrade
//                  | kSealRetry
//   476  payload_length  section length - 512
//   480  digest    SHA-256 of bytes 0..479 and 512..end
//
// A table without the magic is a plain table and is run as before.
//
// Sealed or plain: the program decides by a record the build keeps
// outside .image.table (image_seal_record, 52 bytes, written by
// image/seal_record.cmake), never by the table's own bytes. The record is
// the trailer of a table whose bytes 460..467 hold the magic, and 52 zero
// bytes for any other table. A run is sealed exactly when the record is
// not all zeros (table_seal_recorded); it then refuses a table whose
// trailer is not the record, before table_seal_check. One flipped bit
// anywhere in the program's data:
//  - in a sealed build's record: at least 24 of the magic's 25 set bits
//    stay, so the run is still sealed, and the record now differs from
//    the table's trailer: refused, no device opened;
//  - in a plain build's record: no longer all zeros, so the run is
//    sealed, and the table's bytes 460..511 are not that record (nor, if
//    they were, a trailer that passes the checks): refused;
//  - in a sealed build's table: bytes 460..511 differ from the record,
//    any other byte of the section fails the digest: refused;
//  - in a plain build's table, whatever its fill holds (a seal trailer
//    added later included): a plain run, which reads no fill, as ever.
// A table handed to the build whose bytes 460..467 are a near miss of
// the magic (1 to 4 bits off) is a damaged sealed table: the build stops
// rather than make it a plain program. Bits of the program's instructions
// (the record's address among them) are outside what a data rule holds.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "image_table.h"
#include "sha256.h"
#include "table_check.h"

struct table_seal {
  unsigned char magic[8];
  uint32_t version;
  uint32_t flags;
  uint32_t payload_length;
  unsigned char digest[kSha256Bytes];
};

constexpr unsigned char kSealMagic[8] = {'F', 'W', 'S',  'E',
                                         'A', 'L', '\r', '\n'};
// One flipped bit never turns a sealed record into a plain one.
static_assert([] {
  int bits = 0;
  for (unsigned char c : kSealMagic)
    bits += std::popcount(c);
  return bits >= 2;
}());
constexpr uint32_t kSealVersion = 1;
constexpr uint32_t kSealVerify = 1u << 0;         // read back every write
constexpr uint32_t kSealSkipUnchanged = 1u << 1;  // leave matching blocks
constexpr uint32_t kSealBound = 1u << 2;  // a binding record: table_binding.h
constexpr uint32_t kSealSlots = 1u << 3;  // an A/B update: boot_slot.h
// With kSealSlots: the environment's copies carry U-Boot's parallel-NOR
// flags, active and obsolete (uboot_env.h), not its counter.
constexpr uint32_t kSealEnvActiveObsolete = 1u << 4;
// With kSealSlots: the table's release is recorded (boot_slot.h), and
// one older than the environment's confirmed release is refused.
constexpr uint32_t kSealRelease = 1u << 5;
// With kSealRelease: an older release than the confirmed one is taken.
constexpr uint32_t kSealDowngrade = 1u << 6;
// With kSealSlots: the update is armed again after the bootloader went
// back from the slot it was tried on (src/ab_update.h).
constexpr uint32_t kSealRetry = 1u << 7;
constexpr uint32_t kSealKnownFlags =
    kSealVerify | kSealSkipUnchanged | kSealBound | kSealSlots |
    kSealEnvActiveObsolete | kSealRelease | kSealDowngrade | kSealRetry;

constexpr size_t kSealBytes = 52;
constexpr size_t kSealOffset = kPayloadOffset - kSealBytes;
constexpr size_t kSealDigestOffset = kSealOffset + 20;
// Whole entries that fit before the seal: 22, table_size up to 440.
constexpr size_t kMaxSealedEntries =
    (kSealOffset - kFirstEntryOffset) / kEntryBytes;
constexpr uint32_t kMaxSealedTableSize =
    static_cast<uint32_t>(kMaxSealedEntries * kEntryBytes);

static_assert(sizeof(table_seal) == kSealBytes);
static_assert(offsetof(table_seal, version) == 8);
static_assert(offsetof(table_seal, flags) == 12);
static_assert(offsetof(table_seal, payload_length) == 16);
static_assert(offsetof(table_seal, digest) == kSealDigestOffset - kSealOffset);
static_assert(kSealOffset + kSealBytes == kPayloadOffset);
static_assert(kSealDigestOffset + kSha256Bytes == kPayloadOffset);
static_assert(kSealOffset % 4 == 0);
static_assert(kMaxSealedEntries == 22 && kMaxSealedEntries < 25);
static_assert(kFirstEntryOffset + kMaxSealedTableSize <= kSealOffset);

// True when the program's seal record is not all zeros: the run is sealed.
bool table_seal_recorded(const unsigned char (&record)[kSealBytes]);

// True when the table area ends in the seal's magic.
bool table_seal_present(const image_table_view& table);

// The trailer's fields as stored; the caller has made sure it is present.
table_seal table_seal_read(const image_table_view& table);

// The digested bytes (table bytes 0..479, then the payload) fall into
// marks of this many bytes; a run keeps two keyed sums of each mark's
// bytes, so that one mark's bytes can be summed again alone and compared
// (src/payload_copy.h).
constexpr uint32_t kSealMarkBytes = 65536;
static_assert(kSealMarkBytes % 8 == 0 && kSealDigestOffset % 8 == 0);
using seal_mark = uint64_t[2];

// The number of marks for a section of `length` bytes, the last one
// possibly short.
constexpr size_t seal_marks(size_t length) {
  const size_t digested = length - (kPayloadOffset - kSealDigestOffset);
  return (digested + kSealMarkBytes - 1) / kSealMarkBytes;
}

// The digest over every byte of the section but the stored digest; with
// `marks` (the run's, payload_copy_marks(): seal_marks(table.length) of
// them, zeros) read through the run's buffer, each mark's sums kept there
// and the pages read given back (payload_copy_pass).
void table_seal_digest(const image_table_view& table,
                       unsigned char (&digest)[kSha256Bytes],
                       seal_mark* marks = nullptr);

// Checks a present seal: version, flags, payload length, that the entries
// stay clear of the trailer, and the digest. 0 with *seal filled, or -1
// with one line (no newline) in *problem. With `marks`, keeps them as
// table_seal_digest does.
int table_seal_check(const image_table_view& table,
                     table_seal* seal,
                     char (&problem)[kTableProblemChars],
                     seal_mark* marks = nullptr);

// Seals a table in place: writes the trailer over bytes 460..511 of
// base[0..length). The caller has made sure that length >= 512 and that
// the entries end before byte 460.
void table_seal_write(unsigned char* base, size_t length, uint32_t flags);

// The digest as 64 lower-case hexadecimal digits and a terminating 0.
void table_seal_hex(const unsigned char (&digest)[kSha256Bytes],
                    char (&hex)[2 * kSha256Bytes + 1]);
