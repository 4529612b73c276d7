#include "flash_layout.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "input_file.h"
#include "listing_check.h"
#include "numbers.h"

namespace {

// "mtd0: 00080000 00010000 "u-boot"": the third word and the quoted name.
void read_columns(std::string_view line, partition_info* info) {
  size_t at = 0;
  std::string_view words[3];
  for (std::string_view& word : words) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
      ++at;
    const size_t begin = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t')
      ++at;
    word = line.substr(begin, at - begin);
  }
  uint32_t erasesize = 0;
  if (parse_u32("0x" + std::string(words[2]), &erasesize) == kNumberOk) {
    info->erasesize = erasesize;
    info->erasesize_zero = erasesize == 0;
  }
  const size_t open = line.find('"', at);
  const size_t close = line.rfind('"');
  if (open != std::string_view::npos && close > open)
    info->name = std::string(line.substr(open + 1, close - open - 1));
}

// No partitions, and no map: what an empty listing gives.
void layout_clear(flash_layout* out) {
  pelk_destroy_mtd_info(out->head);
  out->head = nullptr;
  out->partitions.clear();
  out->warning.clear();
}

}  // namespace

int flash_layout_parse(FILE* listing, flash_layout* out, std::string* error) {
  layout_clear(out);
  // The listing is read once and parsed twice (the map, then the names and
  // erase sizes), so that it may be a pipe or /proc/mtd itself.
  std::string text;
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, listing)) > 0;)
    text.append(buffer, n);
  if (text.empty())
    return 0;  // no header, no partitions
  const int status = pelk_parse_mtd_info(text.data(), text.size(), &out->head);
  if (status != kStatusOk) {
    *error = "cannot build the partition map";
    return -1;
  }
  std::string_view rest = text;
  listing_next_line(&rest);  // the header
  size_t count = 0;
  for (const pelk_mtd_info* p = out->head; p; p = p->next)
    ++count;
  out->partitions.reserve(count);
  int n = 0;
  for (const pelk_mtd_info* p = out->head; p; p = p->next, ++n) {
    partition_info info{p, "mtd" + std::to_string(n), "", 0, false};
    if (!rest.empty())
      read_columns(listing_next_line(&rest), &info);
    out->partitions.push_back(std::move(info));
  }
  out->warning = listing_warning(text, out->partitions.size());
  return 0;
}

int flash_layout_read(const std::string& path,
                      flash_layout* out,
                      std::string* error) {
  std::vector<unsigned char> bytes;
  const int read = read_input_file(path, kMaxListingBytes, &bytes, error);
  if (read == kInputTooLarge)
    *error = path + ": is " + *error + ", more than a /proc/mtd copy may be";
  if (read != 0)
    return -1;
  if (bytes.empty()) {
    layout_clear(out);
    return 0;  // no header, no partitions
  }
  FILE* listing = fmemopen(bytes.data(), bytes.size(), "r");
  if (!listing) {
    *error = path + ": " + std::strerror(errno);
    return -1;
  }
  const int status = flash_layout_parse(listing, out, error);
  std::fclose(listing);
  if (status != 0)
    *error = path + ": " + *error;
  return status;
}

int flash_layout_set_erase_size(flash_layout* layout,
                                const std::string& arg,
                                std::string* error) {
  const size_t equals = arg.find('=');
  const std::string value =
      equals == std::string::npos ? arg : arg.substr(equals + 1);
  uint32_t erasesize = 0;
  if (parse_u32(value, &erasesize) != kNumberOk || erasesize == 0) {
    *error = "bad erase size '" + value + "'";
    return -1;
  }
  if (equals == std::string::npos) {
    for (partition_info& info : layout->partitions) {
      info.erasesize = erasesize;
      info.erasesize_zero = false;
    }
    return 0;
  }
  const std::string label = arg.substr(0, equals);
  for (partition_info& info : layout->partitions) {
    if (info.label == label) {
      info.erasesize = erasesize;
      info.erasesize_zero = false;
      return 0;
    }
  }
  *error = "no partition " + label + " in the /proc/mtd copy";
  return -1;
}
