#include "sha256.h"

#include <cstring>

namespace {

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1,
    0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
    0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
    0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
    0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
    0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
    0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
    0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t rotr(uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

void compress(uint32_t (&h)[8], const unsigned char* p) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t{p[4 * i]} << 24 | uint32_t{p[4 * i + 1]} << 16 |
           uint32_t{p[4 * i + 2]} << 8 | uint32_t{p[4 * i + 3]};
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 =
        rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 =
        rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t v[8];
  std::memcpy(v, h, sizeof v);
  for (int i = 0; i < 64; ++i) {
    const uint32_t e = v[4];
    const uint32_t a = v[0];
    const uint32_t t1 = v[7] + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) +
                        ((e & v[5]) ^ (~e & v[6])) + kRound[i] + w[i];
    const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) +
                        ((a & v[1]) ^ (a & v[2]) ^ (v[1] & v[2]));
    std::memmove(v + 1, v, 7 * sizeof v[0]);
    v[4] += t1;
    v[0] = t1 + t2;
  }
  for (int i = 0; i < 8; ++i)
    h[i] += v[i];
}

}  // namespace

void sha256_begin(sha256_state* s) {
  constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372,
                                    0xa54ff53a, 0x510e527f, 0x9b05688c,
                                    0x1f83d9ab, 0x5be0cd19};
  std::memcpy(s->h, kInitial, sizeof s->h);
  s->length = 0;
  s->used = 0;
}

void sha256_add(sha256_state* s, const unsigned char* data, size_t length) {
  s->length += length;
  while (length > 0) {
    if (s->used == 0 && length >= kSha256BlockBytes) {
      compress(s->h, data);
      data += kSha256BlockBytes;
      length -= kSha256BlockBytes;
      continue;
    }
    size_t take = kSha256BlockBytes - s->used;
    if (take > length)
      take = length;
    std::memcpy(s->block + s->used, data, take);
    s->used += take;
    data += take;
    length -= take;
    if (s->used == kSha256BlockBytes) {
      compress(s->h, s->block);
      s->used = 0;
    }
  }
}

void sha256_end(sha256_state* s, unsigned char (&digest)[kSha256Bytes]) {
  const uint64_t bits = s->length * 8;
  s->block[s->used++] = 0x80;
  if (s->used > kSha256BlockBytes - 8) {
    std::memset(s->block + s->used, 0, kSha256BlockBytes - s->used);
    compress(s->h, s->block);
    s->used = 0;
  }
  std::memset(s->block + s->used, 0, kSha256BlockBytes - 8 - s->used);
  for (int i = 0; i < 8; ++i)
    s->block[kSha256BlockBytes - 1 - static_cast<size_t>(i)] =
        static_cast<unsigned char>(bits >> (8 * i));
  compress(s->h, s->block);
  for (size_t i = 0; i < kSha256Bytes; ++i)
    digest[i] = static_cast<unsigned char>(s->h[i / 4] >> (24 - 8 * (i % 4)));
}
