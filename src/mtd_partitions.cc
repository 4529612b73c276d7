// The partition map: /proc/mtd read as the kernel writes it,
//   dev:    size   erasesize  name
//   mtd0: 00040000 00010000 "u-boot"
// with the partitions placed back to back from flash address 0.
#include "mtd_partitions.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "report.h"

namespace {

constexpr char kProcMtd[] = "/proc/mtd";

constexpr int kEnd = -1;

// A record and its device path, which it owns, side by side. Records
// are laid out in whole pages taken from the kernel for the list alone
// (mmap), one after another in list order, and the pages go back when
// the list is destroyed. No page is kept between lists, and a listing
// too large for the memory left ends in a failed mmap, as it would in
// any allocator.
struct record_slot {
  pelk_mtd_info info;
  char dev_path[20];  // "/dev/mtd" and up to 10 digits of an int
};
constexpr uintptr_t kChunkBytes = 4096;  // the smallest page on Linux
constexpr size_t kSlotsPerChunk = kChunkBytes / sizeof(record_slot);
static_assert(kSlotsPerChunk >= 1);

uintptr_t chunk_of(const void* record) {
  return reinterpret_cast<uintptr_t>(record) & ~(kChunkBytes - 1);
}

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
  record_slot* free_slot = nullptr;  // the next unused slot of the page
  size_t slots_left = 0;             // in that page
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

    if (slots_left == 0) {
      void* chunk = mmap(nullptr, kChunkBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (chunk == MAP_FAILED) {
        report_line("Allocate memory failed!");
        status = kStatusNoMemory;
        break;
      }
      free_slot = static_cast<record_slot*>(chunk);
      slots_left = kSlotsPerChunk;
    }
    record_slot* slot = free_slot++;
    --slots_left;
    format_text(slot->dev_path, sizeof slot->dev_path, "/dev/mtd%d", n);
    pelk_mtd_info* record = &slot->info;
    record->start = static_cast<uint32_t>(address);
    record->end = static_cast<uint32_t>(address + size);
    record->dev_path = slot->dev_path;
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
  // A page is given back once the walk has left its last record.
  while (head) {
    pelk_mtd_info* next = head->next;
    if (!next || chunk_of(next) != chunk_of(head))
      munmap(reinterpret_cast<void*>(chunk_of(head)), kChunkBytes);
    head = next;
  }
  return 0;
}
