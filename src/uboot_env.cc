#include "uboot_env.h"

#include <cstring>

namespace {

uint32_t get_le32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The length of the variable at `at` (to its NUL) in [at, end), or -1
// when it is not terminated there.
long entry_length(const unsigned char* at, const unsigned char* end) {
  const void* nul = std::memchr(at, 0, static_cast<size_t>(end - at));
  return nul ? static_cast<const unsigned char*>(nul) - at : -1;
}

// Whether the variable "name=value" at `entry` is `name`'s.
bool names(const unsigned char* entry, long length, const char* name) {
  const size_t n = std::strlen(name);
  return static_cast<size_t>(length) > n && std::memcmp(entry, name, n) == 0 &&
         entry[n] == '=';
}

bool named_in(const unsigned char* entry,
              long length,
              const env_setting* settings,
              uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    if (names(entry, length, settings[i].name))
      return true;
  return false;
}

}  // namespace

uint32_t env_crc32(const unsigned char* data, size_t length) {
  uint32_t crc = 0xffffffffu;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

bool env_copy_valid(const unsigned char* copy, uint32_t size) {
  return env_crc32(copy + kEnvHeaderBytes, size - kEnvHeaderBytes) ==
         get_le32(copy);
}

int env_current(bool valid0, uint8_t flag0, bool valid1, uint8_t flag1) {
  if (!valid0 || !valid1)
    return valid0 ? 0 : valid1 ? 1 : -1;
  if (flag0 == 255 && flag1 == 0)
    return 1;
  if (flag1 == 255 && flag0 == 0)
    return 0;
  return flag1 > flag0 ? 1 : 0;
}

const char* env_find(const unsigned char* copy,
                     uint32_t size,
                     const char* name) {
  const unsigned char* end = copy + size;
  for (const unsigned char* at = copy + kEnvHeaderBytes; at < end && *at;) {
    const long length = entry_length(at, end);
    if (length < 0)
      return nullptr;
    if (names(at, length, name))
      return reinterpret_cast<const char*>(at) + std::strlen(name) + 1;
    at += length + 1;
  }
  return nullptr;
}

bool env_holds(const unsigned char* copy,
               uint32_t size,
               const env_setting* settings,
               uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const char* value = env_find(copy, size, settings[i].name);
    if (!value || std::strcmp(value, settings[i].value) != 0)
      return false;
  }
  return true;
}

int env_build(const unsigned char* from,
              uint32_t size,
              const env_setting* settings,
              uint32_t count,
              uint8_t flag,
              unsigned char* out) {
  const unsigned char* end = from + size;
  unsigned char* to = out + kEnvHeaderBytes;
  // Room for the variables; the last byte is kept for the empty string.
  const unsigned char* room = out + size - 1;
  const unsigned char* at = from + kEnvHeaderBytes;
  for (; at < end && *at;) {
    const long length = entry_length(at, end);
    if (length < 0)
      return -1;
    if (!named_in(at, length, settings, count)) {
      if (length + 1 > room - to)
        return -1;
      std::memcpy(to, at, static_cast<size_t>(length) + 1);
      to += length + 1;
    }
    at += length + 1;
  }
  if (at == end)
    return -1;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t name = std::strlen(settings[i].name);
    const size_t value = std::strlen(settings[i].value);
    if (name + value + 2 > static_cast<size_t>(room - to))
      return -1;
    std::memcpy(to, settings[i].name, name);
    to[name] = '=';
    std::memcpy(to + name + 1, settings[i].value, value + 1);
    to += name + value + 2;
  }
  std::memset(to, 0, static_cast<size_t>(out + size - to));
  out[kEnvFlagOffset] = flag;
  const uint32_t crc = env_crc32(out + kEnvHeaderBytes, size - kEnvHeaderBytes);
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<unsigned char>(crc >> (8 * i));
  return 0;
}
