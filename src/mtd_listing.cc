/*
 * Reads a listing into the caller's struct and splits its lines in place. Names are not copied:
 * they point into the struct's own text, so they hold only while it stays put and is not read into
 * again. When a listing outgrows the buffer, a line cut by the buffer's end is dropped for want of
 * a newline.
 */
#include "mtd_listing.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// Reads blanks, then 1 to 8 hexadecimal digits ending at a blank or the
// line's end; *at moves past them. False when there are none.
bool read_hex(const char* line, size_t end, size_t* at, uint32_t* value) {
  size_t i = *at;
  while (i < end && is_blank(line[i]))
    ++i;
  uint32_t v = 0;
  size_t digits = 0;
  // Takes up to nine digits, so that a ninth is seen and refused below.
  for (; i < end && digits <= 8; ++i, ++digits) {
    const char c = line[i];
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0)
      break;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  if (digits == 0 || digits > 8 || (i < end && !is_blank(line[i])))
    return false;
  *at = i;
  *value = v;
  return true;
}

}  // namespace

void mtd_listing_parse(mtd_listing* out, size_t length) {
  out->count = 0;
  const char* text = out->text;
  size_t at = 0;
  while (at < length && text[at] != '\n')
    ++at;  // the header
  // Steps over the header's newline; with empty text, at becomes 1 and no line is read.
  for (++at; at < length && out->count < kMaxListed;) {
    size_t end = at;
    while (end < length && text[end] != '\n')
      ++end;
    if (end == length)
      return;  // no newline: cut short
    size_t i = at;
    while (i < end && text[i] != ' ')
      ++i;
    uint32_t size = 0, erasesize = 0;
    if (i == at || i == end || text[i - 1] != ':' ||
        !read_hex(text, end, &i, &size) || !read_hex(text, end, &i, &erasesize))
      return;
    size_t open = i;
    while (open < end && text[open] != '"')
      ++open;
    size_t close = end;
    while (close > open && text[close - 1] != '"')
      --close;
    listed_partition& p = out->parts[out->count];
    p.erasesize = erasesize;
    p.name = text + open + 1;
    // For "u-boot", counted from its first quote, open is 0 and close is 8, which gives 6
    // characters.
    p.name_length =
        close > open + 1 ? static_cast<uint32_t>(close - open - 2) : 0;
    // Without two quotes the name is empty and points just past the erase size.
    if (close <= open + 1)
      p.name = text + i;
    out->sizes[out->count++] = size;
    at = end + 1;
  }
}

long read_small_file(const char* path, char* buf, size_t size) {
  const int fd = open(path, O_RDONLY);
  if (fd < 0)
    return -1;
  size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, buf + got, size - got);
    if (n <= 0) {
      // Comes out as -1 in the cast to long, whatever was read before the error.
      if (n < 0)
        got = static_cast<size_t>(-1);
      break;
    }
    got += static_cast<size_t>(n);
  }
  close(fd);
  return static_cast<long>(got);
}

void mtd_listing_read(const char* path, mtd_listing* out) {
  const long length = read_small_file(path, out->text, kListingBytes);
  mtd_listing_parse(out, length < 0 ? 0 : static_cast<size_t>(length));
}
