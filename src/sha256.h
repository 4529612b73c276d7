// SHA-256 (FIPS 180-4), small enough for the static updater: one running
// state, fed in pieces, and the 32-byte digest at the end.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kSha256Bytes = 32;
constexpr size_t kSha256BlockBytes = 64;

struct sha256_state {
  uint32_t h[8];
  uint64_t length;  // bytes fed so far
  unsigned char block[kSha256BlockBytes];
  size_t used;  // bytes of block filled
};

void sha256_begin(sha256_state* s);
void sha256_add(sha256_state* s, const unsigned char* data, size_t length);
void sha256_end(sha256_state* s, unsigned char (&digest)[kSha256Bytes]);
