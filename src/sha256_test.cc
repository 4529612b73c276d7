/*
 * Checks the digest code against two outside references: known digests held as hex text, and the
 * sha256sum program run on the same bytes. Both tests go through hex_digest, which takes a fresh
 * state through begin, the adds and end, so that a test varies just the bytes, their address and
 * the piece size.
 */
#include "sha256.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string hex_digest(const unsigned char* data,
                       size_t length,
                       size_t piece = 0) {
  sha256_state s;
  sha256_begin(&s);
  if (piece == 0) {
    sha256_add(&s, data, length);
  } else {
    // The last piece is cut to what is left: 56 bytes in pieces of 55 go in as 55 and then 1. An
    // empty input makes no add call here, so end directly follows begin.
    for (size_t at = 0; at < length; at += piece)
      sha256_add(&s, data + at, length - at < piece ? length - at : piece);
  }
  unsigned char digest[kSha256Bytes];
  sha256_end(&s, digest);
  std::string hex;
  char two[3];
  for (unsigned char b : digest) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

std::string hex_digest(const std::string& text, size_t piece = 0) {
  return hex_digest(reinterpret_cast<const unsigned char*>(text.data()),
                    text.size(), piece);
}

// The examples of FIPS 180-4 (and its companion document), fed whole and
// in pieces that cross the 64-byte blocks at every phase.
TEST(Sha256, FipsVectors) {
  const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmno"
       "pjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 20));
    EXPECT_EQ(hex_digest(c.message), c.digest);
    // Within a longer message, pieces of 64 are compressed straight from the input, while 63 or 65
    // leave a partly filled block that the next piece must complete first.
    for (size_t piece : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 4097u})
      EXPECT_EQ(hex_digest(c.message, piece), c.digest) << "piece " << piece;
    // Whole blocks are read in place, as words where they are aligned for
    // them: the message at every address offset.
    for (size_t shift : {1u, 2u, 3u}) {
      std::vector<unsigned char> moved(shift + c.message.size());
      std::memcpy(moved.data() + shift, c.message.data(), c.message.size());
      EXPECT_EQ(hex_digest(moved.data() + shift, c.message.size()), c.digest)
          << "shift " << shift;
    }
  }
}

// Lengths around the padding's edges and a large pseudo-random input,
// against the system's sha256sum.
TEST(Sha256, AgreesWithSha256sum) {
  if (std::system("command -v sha256sum > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "no sha256sum";
  std::vector<unsigned char> bytes(3 * 1024 * 1024 + 7);
  // A fixed nonzero seed gives the same bytes on each run; from zero, the shifts and xors would
  // yield nothing but zeros.
  uint32_t x = 0x12345678;
  for (unsigned char& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<unsigned char>(x);
  }
  char path[] = "/tmp/sha256_test_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // Padding needs 9 bytes: 55 + 9 fills one block exactly, 56 spills into a second, and 119 and
  // 120 meet the same edge a block later.
  for (size_t length :
       {size_t{0}, size_t{1}, size_t{55}, size_t{56}, size_t{57}, size_t{63},
        size_t{64}, size_t{65}, size_t{119}, size_t{120}, size_t{128},
        size_t{1000}, bytes.size()}) {
    SCOPED_TRACE(length);
    FILE* out = std::fopen(path, "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, length, out), length);
    // Closing flushes the buffered bytes, which sha256sum would otherwise miss.
    std::fclose(out);
    FILE* sum = popen(("sha256sum " + std::string(path)).c_str(), "r");
    ASSERT_NE(sum, nullptr);
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof line, sum), nullptr);
    pclose(sum);
    EXPECT_EQ(hex_digest(bytes.data(), length), std::string(line, 64));
  }
  unlink(path);
}

}  // namespace
