// Numbers as people write them in manifests and on the command line.
#pragma once

#include <cstdint>
#include <string_view>

constexpr int kNumberOk = 0;
constexpr int kNumberMalformed = -1;  // not a number at all
constexpr int kNumberTooLarge = -2;   // does not fit in 32 bits

// Decimal ("4096") or hexadecimal with 0x ("0x1000"), optionally followed
// by K or k (x 1024), M or m (x 1024 * 1024): "64K", "0x10k", "4M".
int parse_u32(std::string_view text, uint32_t* value);
