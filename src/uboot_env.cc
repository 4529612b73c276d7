#include "uboot_env.h"

#include <cstring>

namespace {

// The length of the variable at `at` (to its NUL) in [at, end), or -1
// when it is not terminated there.
long entry_length(const unsigned char* at, const unsigned char* end) {
  for (const unsigned char* p = at; p < end; ++p)
    if (*p == 0)
      return p - at;
  return -1;
}

// Whether the variable at `entry` (NUL-terminated) has the name of
// `setting` ("name=value").
bool same_name(const unsigned char* entry, const char* setting) {
  size_t i = 0;
  while (setting[i] != '=' && entry[i] == setting[i])
    ++i;
  return setting[i] == '=' && entry[i] == '=';
}

bool named_in(const unsigned char* entry,
              const char* const* settings,
              uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    if (same_name(entry, settings[i]))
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

env_entries_result env_entries_check(const unsigned char* copy,
                                     uint32_t size,
                                     uint32_t* at) {
  const unsigned char* end = copy + size;
  for (const unsigned char* p = copy + kEnvHeaderBytes; p < end;) {
    if (*p == 0)
      return kEnvEntriesOk;
    const long length = entry_length(p, end);
    if (length < 0)
      return kEnvEntriesNoEnd;
    const void* eq = std::memchr(p, '=', static_cast<size_t>(length));
    // A comment ('#' first) is skipped by the bootloader and kept as it
    // is by the updater.
    if (*p == ' ' || *p == '\t' || *p == '=' || (eq == nullptr && *p != '#')) {
      *at = static_cast<uint32_t>(p - copy);
      return kEnvEntryMisread;
    }
    p += length + 1;
  }
  return kEnvEntriesNoEnd;
}

const char* env_value(const unsigned char* copy,
                      uint32_t size,
                      const char* name) {
  const size_t name_length = std::strlen(name);
  const char* value = nullptr;
  for (const unsigned char* p = copy + kEnvHeaderBytes; p < copy + size && *p;
       p += std::strlen(reinterpret_cast<const char*>(p)) + 1)
    if (std::strncmp(reinterpret_cast<const char*>(p), name, name_length) ==
            0 &&
        p[name_length] == '=')
      value = reinterpret_cast<const char*>(p) + name_length + 1;
  return value;
}

int env_build(const unsigned char* from,
              uint32_t size,
              const char* const* settings,
              uint32_t count,
              uint8_t flag,
              unsigned char* out) {
  const unsigned char* end = from + size;
  unsigned char* to = out + kEnvHeaderBytes;
  // Room for the variables; the last byte is kept for the empty string.
  const unsigned char* room = out + size - 1;
  const unsigned char* at = from + kEnvHeaderBytes;
  for (uint32_t i = 0;; ++i) {
    const unsigned char* text = at;
    long length = -1;
    if (i < count) {
      // The settings go first, then the variables they do not name.
      text = reinterpret_cast<const unsigned char*>(settings[i]);
      length = static_cast<long>(std::strlen(settings[i]));
    } else if (at < end && *at == 0) {
      break;
    } else if (at < end) {
      length = entry_length(at, end);
      at += length + 1;
    }
    if (length < 0)
      return -1;
    if (i < count ? text[length - 1] != '='
                  : !named_in(text, settings, count)) {
      if (length + 1 > room - to)
        return -1;
      std::memcpy(to, text, static_cast<size_t>(length) + 1);
      to += length + 1;
    }
  }
  std::memset(to, 0, static_cast<size_t>(out + size - to));
  out[kEnvFlagOffset] = flag;
  const uint32_t crc = env_crc32(out + kEnvHeaderBytes, size - kEnvHeaderBytes);
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<unsigned char>(crc >> (8 * i));
  return 0;
}
