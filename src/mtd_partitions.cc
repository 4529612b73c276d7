// The partition map: /proc/mtd read as the kernel writes it,
//   dev:    size   erasesize  name
//   mtd0: 00040000 00010000 "u-boot"
// with the partitions placed back to back from flash address 0.
#include "mtd_partitions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "report.h"

namespace {

constexpr char kProcMtd[] = "/proc/mtd";

constexpr int kEnd = -1;

// The listing being read: the text in memory, then, while fd is open,
// what the next read brings into the buffer. The end is sticky.
struct listing_reader {
  const char* next;
  const char* end;
  int fd;  // -1: nothing more to read
  char buffer[1024];
};

// The next character, or kEnd.
int next_char(listing_reader* r) {
  if (r->next == r->end) {
    const ssize_t n = r->fd < 0 ? 0 : read(r->fd, r->buffer, sizeof r->buffer);
    if (n <= 0) {
      r->fd = -1;
      return kEnd;
    }
    r->next = r->buffer;
    r->end = r->buffer + n;
  }
  return static_cast<unsigned char>(*r->next++);
}

// Consumes characters up to and including `stop`. False at the end.
bool skip_past(listing_reader* f, int stop) {
  for (;;) {
    const int c = next_char(f);
    if (c == kEnd)
      return false;
    if (c == stop)
      return true;
  }
}

// Reads the rest of a label after its first character, up to and
// including the space that follows it. The label must end in a colon.
bool read_label_rest(listing_reader* f, int first) {
  int last = first;
  for (;;) {
    const int c = next_char(f);
    if (c == kEnd || c == '\n')
      return false;
    if (c == ' ')
      return last == ':';
    last = c;
  }
}

int hex_value(int c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Reads the size: blanks, then 1 to 8 hexadecimal digits ending at a
// blank or the end of the line. *at_eol tells whether the newline that
// ended it has been consumed.
bool read_size(listing_reader* f, uint32_t* size, bool* at_eol) {
  int c = next_char(f);
  while (c == ' ' || c == '\t')
    c = next_char(f);
  uint32_t value = 0;
  int digits = 0;
  for (int v; (v = hex_value(c)) >= 0; c = next_char(f)) {
    if (++digits > 8)
      return false;
    value = value << 4 | static_cast<uint32_t>(v);
  }
  if (digits == 0 || (c != ' ' && c != '\t' && c != '\n'))
    return false;
  *size = value;
  *at_eol = c == '\n';
  return true;
}

int parse(listing_reader* listing, pelk_mtd_info** head_out) {
  *head_out = nullptr;
  if (!skip_past(listing, '\n'))
    return kStatusOk;  // no data lines

  int status = kStatusOk;
  pelk_mtd_info* tail = nullptr;
  uint64_t address = 0;
  for (int n = 0;; ++n) {
    const int first = next_char(listing);
    if (first == kEnd)
      break;
    uint32_t size = 0;
    bool at_eol = false;
    if (!read_label_rest(listing, first) || !read_size(listing, &size, &at_eol))
      break;
    // Flash addresses are 32-bit: a partition reaching past them cannot
    // be addressed and neither can any after it.
    if (address + size > UINT32_MAX)
      break;
    if (!at_eol)
      skip_past(listing, '\n');

    auto* record =
        static_cast<pelk_mtd_info*>(std::malloc(sizeof(pelk_mtd_info)));
    char path[32];
    format_text(path, sizeof path, "/dev/mtd%d", n);
    char* dev_path = record ? strdup(path) : nullptr;
    if (!dev_path) {
      std::free(record);
      report_line("Allocate memory failed!");
      status = kStatusNoMemory;
      break;
    }
    record->start = static_cast<uint32_t>(address);
    record->end = static_cast<uint32_t>(address + size);
    record->dev_path = dev_path;
    record->next = nullptr;
    if (tail)
      tail->next = record;
    else
      *head_out = record;
    tail = record;
    address += size;
  }
  if (status != kStatusOk) {
    pelk_destroy_mtd_info(*head_out);
    *head_out = nullptr;
  }
  return status;
}

}  // namespace

int pelk_parse_mtd_info(const char* text,
                        size_t length,
                        pelk_mtd_info** head_out) {
  listing_reader listing;
  listing.next = text;
  listing.end = text + length;
  listing.fd = -1;
  return parse(&listing, head_out);
}

int pelk_read_mtd_info(int fd, pelk_mtd_info** head_out) {
  listing_reader listing;
  listing.next = listing.end = listing.buffer;
  listing.fd = fd;
  return parse(&listing, head_out);
}

int pelk_create_mtd_info(pelk_mtd_info** head_out) {
  const int fd = open(kProcMtd, O_RDONLY);
  if (fd < 0) {
    report("Open file '%s' failed.\n", kProcMtd);
    return kStatusNotFound;
  }
  const int status = pelk_read_mtd_info(fd, head_out);
  close(fd);
  return status;
}

int pelk_destroy_mtd_info(pelk_mtd_info* head) {
  while (head) {
    pelk_mtd_info* next = head->next;
    std::free(head->dev_path);
    std::free(head);
    head = next;
  }
  return 0;
}
