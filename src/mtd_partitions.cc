// The partition map: /proc/mtd read as the kernel writes it,
//   dev:    size   erasesize  name
//   mtd0: 00040000 00010000 "u-boot"
// with the partitions placed back to back from flash address 0.
#include "mtd_partitions.h"

#include <cstdlib>
#include <cstring>

#include "report.h"

namespace {

constexpr char kProcMtd[] = "/proc/mtd";

// Consumes characters up to and including `stop`. False at end of file.
bool skip_past(FILE* f, int stop) {
  for (;;) {
    const int c = std::fgetc(f);
    if (c == EOF)
      return false;
    if (c == stop)
      return true;
  }
}

// Reads the rest of a label after its first character, up to and
// including the space that follows it. The label must end in a colon.
bool read_label_rest(FILE* f, int first) {
  int last = first;
  for (;;) {
    const int c = std::fgetc(f);
    if (c == EOF || c == '\n')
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
bool read_size(FILE* f, uint32_t* size, bool* at_eol) {
  int c = std::fgetc(f);
  while (c == ' ' || c == '\t')
    c = std::fgetc(f);
  uint32_t value = 0;
  int digits = 0;
  for (int v; (v = hex_value(c)) >= 0; c = std::fgetc(f)) {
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

}  // namespace

int pelk_parse_mtd_info(FILE* listing, pelk_mtd_info** head_out) {
  *head_out = nullptr;
  if (!skip_past(listing, '\n'))
    return kStatusOk;  // no data lines

  int status = kStatusOk;
  pelk_mtd_info* tail = nullptr;
  uint64_t address = 0;
  for (int n = 0;; ++n) {
    const int first = std::fgetc(listing);
    if (first == EOF)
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

int pelk_create_mtd_info(pelk_mtd_info** head_out) {
  FILE* listing = std::fopen(kProcMtd, "r");
  if (!listing) {
    report("Open file '%s' failed.\n", kProcMtd);
    return kStatusNotFound;
  }
  const int status = pelk_parse_mtd_info(listing, head_out);
  std::fclose(listing);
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
