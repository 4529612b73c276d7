#include "flash_layout.h"

#include <cstring>

#include "input_file.h"
#include "input_kind.h"
#include "numbers.h"

namespace {

// The layout of a whole copy, read by the updater's own reader.
int layout_of(const char* text,
              size_t length,
              flash_layout* out,
              std::string* error) {
  pelk_destroy_mtd_info(out->head);
  out->head = nullptr;
  out->partitions.clear();
  listing_problem problem;
  const int status = pelk_parse_mtd_info(text, length, &out->head, problem);
  if (status == kStatusRefused) {
    *error = problem;
    return kLayoutRefused;
  }
  if (status != kStatusOk) {
    *error = "cannot build the partition map";
    return -1;
  }
  int n = 0;
  for (pelk_mtd_info* p = out->head; p; p = p->next, ++n)
    out->partitions.push_back(
        {p, "mtd" + std::to_string(n), std::string(p->name, p->name_length),
         p->erasesize, p->erasesize_listed && p->erasesize == 0});
  return 0;
}

}  // namespace

int flash_layout_parse(FILE* listing, flash_layout* out, std::string* error) {
  // Read whole first, so that the copy may be a pipe or /proc/mtd itself;
  // one byte past the updater's bound is enough to refuse it as it does.
  std::string text;
  char buffer[65536];
  for (size_t n; text.size() <= kMaxListingBytes &&
                 (n = std::fread(buffer, 1, sizeof buffer, listing)) > 0;)
    text.append(buffer, n);
  return layout_of(text.data(), text.size(), out, error);
}

int flash_layout_read(const std::string& path,
                      flash_layout* out,
                      std::string* error) {
  std::vector<unsigned char> bytes;
  const int read = read_input_file(path, kMaxListingBytes + 1, &bytes, error);
  if (read == kInputTooLarge) {
    // Refused for its length below, unless its start shows it is no
    // listing at all (an update given in its place).
    bytes.assign(512, 0);
    FILE* f = std::fopen(path.c_str(), "rb");
    bytes.resize(f ? std::fread(bytes.data(), 1, bytes.size(), f) : 0);
    if (f)
      std::fclose(f);
    *error = input_kind_listing_problem(bytes.data(), bytes.size());
    if (!error->empty() && std::memchr(bytes.data(), 0, bytes.size())) {
      *error = path + ": " + *error;
      return kLayoutWrongKind;
    }
    bytes.resize(kMaxListingBytes + 1);
  } else if (read != 0) {
    return -1;
  } else if (*error = input_kind_listing_problem(bytes.data(), bytes.size());
             !error->empty()) {
    *error = path + ": " + *error;
    return kLayoutWrongKind;
  }
  const int status = layout_of(reinterpret_cast<const char*>(bytes.data()),
                               bytes.size(), out, error);
  if (status != 0)
    *error = path + ": " + *error;
  return status;
}

namespace {

// An erase size given for a partition, as if its line listed it.
void set_erase_size(partition_info* info, uint32_t erasesize) {
  info->erasesize = erasesize;
  info->erasesize_zero = false;
  info->mtd->erasesize = erasesize;
  info->mtd->erasesize_listed = true;
}

}  // namespace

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
    for (partition_info& info : layout->partitions)
      set_erase_size(&info, erasesize);
    return 0;
  }
  const std::string label = arg.substr(0, equals);
  for (partition_info& info : layout->partitions) {
    if (info.label == label) {
      set_erase_size(&info, erasesize);
      return 0;
    }
  }
  *error = "no partition " + label + " in the /proc/mtd copy";
  return -1;
}
