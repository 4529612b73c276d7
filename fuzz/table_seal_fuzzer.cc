// The seal check on an arbitrary table-and-payload blob. The input is
//   byte 0, 1     a byte position (little-endian) to damage after sealing
//   byte 2        the bits to flip there (0 is taken as 0x01)
//   the rest      the blob
// Checked on every input: the check of the blob as it is ends, and
// accepts only a blob whose stored digest, payload length, version, flags
// and table size are right; the blob sealed by table_seal_write (when its
// entries leave the trailer free) is accepted; and that sealed blob with
// one byte damaged is refused, unless the damage removes the magic.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "image_table.h"
#include "table_check.h"
#include "table_seal.h"

namespace {

bool accepted(const std::vector<unsigned char>& blob, table_seal* seal) {
  char problem[kTableProblemChars];
  const image_table_view view{blob.data(), blob.size()};
  const int status = table_seal_check(view, seal, problem);
  FUZZ_CHECK(status == 0 || status == -1);
  FUZZ_CHECK((status == 0) == (problem[0] == '\0'));
  FUZZ_CHECK(std::strlen(problem) < kTableProblemChars - 1);
  return status == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3)
    return 0;
  const size_t damage_at = data[0] | size_t{data[1]} << 8;
  const unsigned char flip = data[2] != 0 ? data[2] : 0x01;
  std::vector<unsigned char> blob(data + 3, data + size);
  const image_table_view view{blob.data(), blob.size()};

  table_seal seal;
  if (table_seal_present(view) && accepted(blob, &seal)) {
    FUZZ_CHECK(seal.version == kSealVersion);
    FUZZ_CHECK((seal.flags & ~kSealKnownFlags) == 0);
    FUZZ_CHECK(seal.payload_length == blob.size() - kPayloadOffset);
    FUZZ_CHECK(image_table_size(view) <= kMaxSealedTableSize);
    unsigned char digest[kSha256Bytes];
    table_seal_digest(view, digest);
    FUZZ_CHECK(std::memcmp(digest, seal.digest, sizeof digest) == 0);
  }

  if (blob.size() < kPayloadOffset ||
      image_table_size(view) > kMaxSealedTableSize)
    return 0;
  // Known flags that hold together: the environment's flag scheme, the
  // release and the retry only with slots, the downgrade only with a
  // release.
  uint32_t flags = data[2] & kSealKnownFlags;
  if ((flags & kSealSlots) == 0)
    flags &= ~(kSealEnvActiveObsolete | kSealRelease | kSealRetry);
  if ((flags & kSealRelease) == 0)
    flags &= ~kSealDowngrade;
  table_seal_write(blob.data(), blob.size(), flags);
  FUZZ_CHECK(table_seal_present(view));
  FUZZ_CHECK(accepted(blob, &seal));
  FUZZ_CHECK(seal.flags == flags);

  const size_t at = damage_at % blob.size();
  blob[at] ^= flip;
  if (table_seal_present(view)) {
    FUZZ_CHECK(!accepted(blob, &seal));
  } else {
    FUZZ_CHECK(at >= kSealOffset && at < kSealOffset + sizeof kSealMagic);
  }
  return 0;
}
