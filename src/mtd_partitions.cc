// The partition map: /proc/mtd read as the kernel writes it,
//   dev:    size   erasesize  name
//   mtd0: 00040000 00010000 "u-boot"
// with the partitions placed back to back from flash address 0.
#include "mtd_partitions.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "report.h"

namespace {

constexpr char kProcMtd[] = "/proc/mtd";

// A record and its device path, which it owns, side by side. The listing's
// text and the records after it share one mapping, which the first record
// names; destroying the list unmaps it whole.
struct record_slot {
  pelk_mtd_info info;
  char dev_path[20];  // "/dev/mtd" and up to 10 digits of an int
  void* mapping;
  size_t mapping_bytes;
};

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// Reads blanks, then hexadecimal digits up to a blank, the line's end or,
// when end_ok, the text's end; *at moves past them. Leading zeros may make
// more than 8 digits (the kernel prints at least 8); a value of more than
// 32 bits fails.
bool read_hex(const char** at, const char* end, bool end_ok, uint32_t* out) {
  const char* p = *at;
  while (p < end && is_blank(*p))
    ++p;
  uint32_t value = 0;
  const char* first = p;
  for (; p < end; ++p) {
    const char c = *p;
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0)
      break;
    if (value > 0x0fffffffu)
      return false;
    value = value << 4 | static_cast<uint32_t>(d);
  }
  if (p == first || (p == end ? !end_ok : !is_blank(*p) && *p != '\n'))
    return false;
  *at = p;
  *out = value;
  return true;
}

// Parses the text at slots' start (length bytes) into the records that
// follow it; the mapping is already large enough for one per newline.
int parse(char* mapping,
          size_t mapping_bytes,
          size_t length,
          pelk_mtd_info** head_out,
          listing_problem& problem) {
  const char* p = mapping;
  const char* const end = mapping + length;
  record_slot* const slots = reinterpret_cast<record_slot*>(
      mapping +
      ((length + alignof(record_slot) - 1) & ~(alignof(record_slot) - 1)));
  const char* line = p;
  while (p < end && *p != '\n')
    ++p;
  if (p - line >= 3 && std::memcmp(line, "mtd", 3) == 0) {
    format_text(problem, sizeof problem,
                "line 1 is a device's line, not the header");
    return kStatusRefused;
  }
  uint64_t address = 0;
  pelk_mtd_info* tail = nullptr;
  for (unsigned n = 0; p < end && ++p < end; ++n) {
    line = p;
    while (p < end && *p != ' ' && *p != '\n')
      ++p;
    const size_t label_length = static_cast<size_t>(p - line);
    uint32_t size = 0;
    if (p == end || *p == '\n' || p == line || p[-1] != ':' ||
        !read_hex(&p, end, false, &size))
      break;
    char want[16];
    if (format_text(want, sizeof want, "mtd%u:", n) != label_length ||
        std::memcmp(line, want, label_length) != 0) {
      char listed[48];
      const size_t shown =
          label_length < sizeof listed ? label_length : sizeof listed - 1;
      std::memcpy(listed, line, shown);
      listed[shown] = '\0';
      format_text(problem, sizeof problem, "line %u is labelled '%s', not '%s'",
                  n + 2, listed, want);
      return kStatusRefused;
    }
    // Flash addresses are 32-bit: a partition reaching past them cannot
    // be addressed and neither can any after it.
    if (address + size > UINT32_MAX)
      break;
    record_slot* slot = slots + n;
    pelk_mtd_info* record = &slot->info;
    record->erasesize_listed = read_hex(&p, end, true, &record->erasesize);
    const char* name = p;
    while (p < end && *p != '\n')
      ++p;
    while (name < p && *name != '"')
      ++name;
    const char* name_end = p;
    while (name_end > name + 1 && name_end[-1] != '"')
      --name_end;
    record->name = name + 1;
    record->name_length =
        name_end > name + 1 ? static_cast<uint32_t>(name_end - name - 2) : 0;
    format_text(slot->dev_path, sizeof slot->dev_path, "/dev/mtd%u", n);
    slot->mapping = mapping;
    slot->mapping_bytes = mapping_bytes;
    record->start = static_cast<uint32_t>(address);
    record->end = static_cast<uint32_t>(address + size);
    record->dev_path = slot->dev_path;
    if (tail)
      tail->next = record;
    else
      *head_out = record;
    tail = record;
    address += size;
  }
  return kStatusOk;
}

// Parses the listing read into `pages` (kMaxListingBytes + 1 bytes).
int parse_pages(char* pages,
                long length,
                pelk_mtd_info** head_out,
                listing_problem& problem) {
  *head_out = nullptr;
  if (length < 0) {
    report_line("Allocate memory failed!");
    return kStatusNoMemory;
  }
  size_t bytes = kMaxListingBytes + 1;
  int status = kStatusRefused;
  if (static_cast<size_t>(length) > kMaxListingBytes) {
    format_text(problem, sizeof problem, "longer than %u bytes",
                static_cast<unsigned>(kMaxListingBytes));
  } else {
    // The text, then room for a record per line.
    size_t lines = 0;
    for (long i = 0; i < length; ++i)
      lines += pages[i] == '\n';
    const size_t want = static_cast<size_t>(length) + alignof(record_slot) +
                        lines * sizeof(record_slot);
    void* grown = mremap(pages, bytes, want, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) {
      report_line("Allocate memory failed!");
      status = kStatusNoMemory;
    } else {
      pages = static_cast<char*>(grown);
      bytes = want;
      status =
          parse(pages, bytes, static_cast<size_t>(length), head_out, problem);
    }
  }
  if (status != kStatusOk)
    *head_out = nullptr;
  if (!*head_out)
    munmap(pages, bytes);
  return status;
}

}  // namespace

long read_whole(int fd, size_t bound, char** pages) {
  void* mapped = mmap(nullptr, bound + 1, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED)
    return -1;
  *pages = static_cast<char*>(mapped);
  size_t got = 0;
  for (ssize_t n;
       got <= bound && (n = read(fd, *pages + got, bound + 1 - got)) > 0;)
    got += static_cast<size_t>(n);
  return static_cast<long>(got);
}

int pelk_parse_mtd_info(const char* text,
                        size_t length,
                        pelk_mtd_info** head_out,
                        listing_problem& problem) {
  void* mapped = mmap(nullptr, kMaxListingBytes + 1, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  char* pages = static_cast<char*>(mapped);
  long copied = -1;
  if (mapped != MAP_FAILED) {
    copied = static_cast<long>(
        length < kMaxListingBytes + 1 ? length : kMaxListingBytes + 1);
    std::memcpy(pages, text, static_cast<size_t>(copied));
  }
  return parse_pages(pages, copied, head_out, problem);
}

int pelk_read_mtd_info(int fd,
                       pelk_mtd_info** head_out,
                       listing_problem& problem) {
  char* pages = nullptr;
  const long length = read_whole(fd, kMaxListingBytes, &pages);
  return parse_pages(pages, length, head_out, problem);
}

int pelk_create_mtd_info(pelk_mtd_info** head_out) {
  const int fd = open(kProcMtd, O_RDONLY);
  if (fd < 0) {
    report("Open file '%s' failed.\n", kProcMtd);
    return kStatusNotFound;
  }
  listing_problem problem;
  const int status = pelk_read_mtd_info(fd, head_out, problem);
  close(fd);
  if (status == kStatusRefused)
    report("%s: %s.\n", kProcMtd, problem);
  return status;
}

int pelk_destroy_mtd_info(pelk_mtd_info* head) {
  if (head) {
    const record_slot* first = reinterpret_cast<const record_slot*>(head);
    munmap(first->mapping, first->mapping_bytes);
  }
  return 0;
}
