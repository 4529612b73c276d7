// Seals a table file for the tests, optionally binding or damaging it:
//   seal_table INPUT OUTPUT FLAGS [bind:PROC_MTD] [compatible:STRING]
//              [flip:AT | drop-last | length:N]
// bind: and compatible: record a binding as fwpack --proc-mtd and
// 'option compatible' do. flip:AT inverts the bits of byte AT (a negative
// AT counts from the end); drop-last leaves the last byte off, as a cut
// copy would; length:N names a payload of N bytes and recomputes the
// digest over it, as a careless repacker would.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "flash_layout.h"
#include "manifest.h"
#include "table_bind.h"
#include "table_seal.h"

namespace {

int usage() {
  std::fputs(
      "usage: seal_table INPUT OUTPUT FLAGS [bind:PROC_MTD] "
      "[compatible:STRING] [flip:AT|drop-last|length:N]\n",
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
  if (argc < 4)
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
  std::string proc_mtd, damage;
  manifest m;
  m.name = argv[1];
  for (int i = 4; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("bind:", 0) == 0)
      proc_mtd = arg.substr(5);
    else if (arg.rfind("compatible:", 0) == 0)
      m.compatible = arg.substr(11);
    else if (damage.empty())
      damage = arg;
    else
      return usage();
  }
  uint32_t seal_flags = static_cast<uint32_t>(flags);
  if (!proc_mtd.empty() || !m.compatible.empty()) {
    // Entries named by their ordinal, as lines of a manifest would be.
    for (uint32_t p = 0; p < image_table_size({bytes.data(), bytes.size()});
         p += kEntryBytes)
      m.entries.push_back(
          {static_cast<int>(p / kEntryBytes + 1), false, "", "", 0, 0, 0});
    flash_layout layout;
    std::string error;
    if ((!proc_mtd.empty() &&
         flash_layout_read(proc_mtd, &layout, &error) != 0) ||
        table_bind(m, proc_mtd.empty() ? nullptr : &layout, proc_mtd, &bytes,
                   &error) != 0) {
      std::fprintf(stderr, "seal_table: %s\n", error.c_str());
      return 1;
    }
    seal_flags |= kSealBound;
  }
  table_seal_write(bytes.data(), bytes.size(), seal_flags);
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
  } else if (!damage.empty()) {
    return usage();
  }
  FILE* out = std::fopen(argv[2], "wb");
  if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() ||
      std::fclose(out) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}
