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

// The input words of a block, big-endian: whole words when the block is
// aligned for them (the payload is), bytes otherwise.
void load_block(uint32_t (&w)[64], const unsigned char* p) {
  if (reinterpret_cast<uintptr_t>(p) % alignof(uint32_t) == 0) {
    const void* aligned = __builtin_assume_aligned(p, alignof(uint32_t));
    std::memcpy(w, aligned, 16 * sizeof w[0]);
    for (int i = 0; i < 16; ++i) {
      const uint32_t x = w[i];
      w[i] = x << 24 | (x & 0xff00) << 8 | (x >> 8 & 0xff00) | x >> 24;
    }
    return;
  }
  for (int i = 0; i < 16; ++i, p += 4)
    w[i] = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 |
           uint32_t{p[3]};
}

// One round. The working variables come named as they stand in it, but
// for c, whose part in the majority is carried in ab; the round changes
// d and h. compress renames the variables from round to round instead of
// moving them, so that all eight stay in registers.
//
// Each sum of three rotations is nested, rotr(e, 6) ^ rotr(e, 11) ^
// rotr(e, 25) as rotr(rotr(e ^ rotr(e, 14), 5) ^ e, 6): two instructions
// and a rotation that the addition takes for free on ARM, where the
// compiler makes three of the flat form. The majority is
// ((a ^ b) & (b ^ c)) ^ b, and b ^ c is the previous round's a ^ b,
// carried in ab.
[[gnu::always_inline]] inline void step(uint32_t a,
                                        uint32_t b,
                                        uint32_t& d,
                                        uint32_t e,
                                        uint32_t f,
                                        uint32_t g,
                                        uint32_t& h,
                                        uint32_t kw,
                                        uint32_t& ab) {
  h += rotr(rotr(e ^ rotr(e, 14), 5) ^ e, 6) + (g ^ (e & (f ^ g))) + kw;
  d += h;
  const uint32_t bc = ab;
  ab = a ^ b;
  h += rotr(rotr(a ^ rotr(a, 9), 11) ^ a, 2) + ((ab & bc) ^ b);
}

void compress(uint32_t (&h)[8], const unsigned char* p) {
  uint32_t w[64];
  load_block(w, p);
  // The message schedule, through a pointer that keeps the last words in
  // registers.
  for (uint32_t* n = w + 16; n != w + 64; ++n) {
    const uint32_t x = n[-15];
    const uint32_t y = n[-2];
    *n = n[-16] + (rotr(x ^ rotr(x, 11), 7) ^ (x >> 3)) + n[-7] +
         (rotr(y ^ rotr(y, 2), 17) ^ (y >> 10));
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  uint32_t e = h[4], f = h[5], g = h[6], hh = h[7];
  uint32_t ab = b ^ c;
  // Eight rounds a turn, the names turning with them.
  for (int i = 0; i < 64; i += 8) {
    const uint32_t* k = kRound + i;
    const uint32_t* x = w + i;
    step(a, b, d, e, f, g, hh, k[0] + x[0], ab);
    step(hh, a, c, d, e, f, g, k[1] + x[1], ab);
    step(g, hh, b, c, d, e, f, k[2] + x[2], ab);
    step(f, g, a, b, c, d, e, k[3] + x[3], ab);
    step(e, f, hh, a, b, c, d, k[4] + x[4], ab);
    step(d, e, g, hh, a, b, c, k[5] + x[5], ab);
    step(c, d, f, g, hh, a, b, k[6] + x[6], ab);
    step(b, c, e, f, g, hh, a, k[7] + x[7], ab);
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += hh;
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
