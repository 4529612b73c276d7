// Seals a table file for the tests, optionally damaging the result:
//   seal_table INPUT OUTPUT FLAGS [flip:AT | drop-last | length:N]
// flip:AT inverts the bits of byte AT (a negative AT counts from the
// end); drop-last leaves the last byte off, as a cut copy would; length:N
// names a payload of N bytes and recomputes the digest over it, as a
// careless repacker would.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "table_seal.h"

namespace {

int usage() {
  std::fputs(
      "usage: seal_table INPUT OUTPUT FLAGS [flip:AT|drop-last|length:N]\n",
      stderr);
  return 2;
}

bool read_all(const char* path, std::vector<unsigned char>* bytes) {
  FILE* in = std::fopen(path, "rb");
  if (!in)
    return false;
  unsigned char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0)
    bytes->insert(bytes->end(), buffer, buffer + n);
  const bool ok = std::ferror(in) == 0;
  std::fclose(in);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5)
    return usage();
  std::vector<unsigned char> bytes;
  if (!read_all(argv[1], &bytes) || bytes.size() < kPayloadOffset) {
    std::perror(argv[1]);
    return 1;
  }
  char* end = nullptr;
  const unsigned long flags = std::strtoul(argv[3], &end, 0);
  if (*end != '\0' || flags > UINT32_MAX)
    return usage();
  table_seal_write(bytes.data(), bytes.size(), static_cast<uint32_t>(flags));
  if (argc == 5) {
    const std::string damage = argv[4];
    if (damage == "drop-last") {
      bytes.pop_back();
    } else if (damage.rfind("flip:", 0) == 0) {
      const long at = std::strtol(damage.c_str() + 5, &end, 0);
      const long size = static_cast<long>(bytes.size());
      if (*end != '\0' || at >= size || at < -size)
        return usage();
      bytes[static_cast<size_t>(at < 0 ? size + at : at)] ^= 0xff;
    } else if (damage.rfind("length:", 0) == 0) {
      const unsigned long length = std::strtoul(damage.c_str() + 7, &end, 0);
      if (*end != '\0' || length > UINT32_MAX)
        return usage();
      const uint32_t field = static_cast<uint32_t>(length);
      std::memcpy(
          bytes.data() + kSealOffset + offsetof(table_seal, payload_length),
          &field, sizeof field);
      unsigned char digest[kSha256Bytes];
      table_seal_digest({bytes.data(), bytes.size()}, digest);
      std::memcpy(bytes.data() + kSealDigestOffset, digest, sizeof digest);
    } else {
      return usage();
    }
  }
  FILE* out = std::fopen(argv[2], "wb");
  if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() ||
      std::fclose(out) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}
