#include "input_kind.h"

#include <cstring>
#include <string_view>

namespace {

bool starts(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A line as it may be quoted in a message: printable ASCII, at most 40
// bytes.
std::string shown(std::string_view line) {
  std::string s;
  for (const char c : line.substr(0, 40))
    s += c >= 0x20 && c < 0x7f ? c : '?';
  return s;
}

}  // namespace

const char* input_kind_not_update(const unsigned char* bytes, size_t size) {
  const std::string_view b(reinterpret_cast<const char*>(bytes), size);
  if (starts(b, "hsqs") || starts(b, "sqsh"))
    return "a squashfs image";
  if (b.size() >= 262 && b.substr(257, 5) == "ustar")
    return "a tar archive (a Mender artifact is one)";
  if (starts(b, "07070"))
    return "a cpio archive (an SWUpdate .swu image is one)";
  if (starts(b, "\x1f\x8b"))
    return "gzip-compressed data";
  // Text: no NUL, and a start of printable ASCII, blanks or a UTF-8
  // byte-order mark (erased flash, all 0xff, is no text).
  if (b.size() < 4 || b.substr(0, 512).find('\0') != std::string_view::npos)
    return nullptr;
  for (size_t i = starts(b, "\xef\xbb\xbf") ? 3 : 0; i < 4; ++i)
    if (!(b[i] >= 0x20 && b[i] < 0x7f) && !(b[i] >= '\t' && b[i] <= '\r'))
      return nullptr;
  if (starts(b, "dev:") || starts(b, "mtd0:"))
    return "a copy of /proc/mtd (give it as --proc-mtd FILE)";
  return "text, a manifest perhaps (fwpack packs a manifest into a table)";
}

std::string input_kind_listing_problem(const unsigned char* bytes,
                                       size_t size) {
  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  if (std::memchr(bytes, 0, size) != nullptr || starts(text,
                                                       "\x7f"
                                                       "ELF"))
    return "holds binary bytes, not /proc/mtd's text: it looks like an "
           "updater or a table, given as the listing";
  for (unsigned n = 1; !text.empty(); ++n) {
    const size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view{}
                                             : text.substr(newline + 1);
    // The header, and each device: "mtd%d: ..." (the updater's reader
    // judges the rest). A first line of another kind is refused by it.
    if ((n == 1 && (starts(line, "dev:") || starts(line, "mtd"))) ||
        (n > 1 && starts(line, "mtd")) ||
        line.find_first_not_of(" \t\r") == std::string_view::npos)
      continue;
    return "line " + std::to_string(n) + " ('" + shown(line) + "') is not " +
           (n == 1 ? "the kernel's header 'dev:    size   erasesize  name'"
                   : "a partition's line") +
           ": a shell prompt or command copied with the listing? Copy "
           "/proc/mtd's lines only";
  }
  return "";
}
