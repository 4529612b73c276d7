/*
 * Reads a /proc/mtd copy line by line to find where its labels disagree with the devices the
 * updater would use. listing_next_line cuts lines off the front of the caller's view, so
 * listing_warning takes the header first, then compares each mapped line's label with its position
 * and returns at the first mismatch.
 */
#include "listing_check.h"

std::string_view listing_next_line(std::string_view* text) {
  const size_t newline = text->find('\n');
  const std::string_view line = text->substr(0, newline);
  text->remove_prefix(newline == std::string_view::npos ? text->size()
                                                        : newline + 1);
  return line;
}

namespace {

std::string_view first_word(std::string_view line) {
  const size_t begin = line.find_first_not_of(" \t");
  if (begin == std::string_view::npos)
    return {};
  line.remove_prefix(begin);
  return line.substr(0, line.find_first_of(" \t"));
}

// "mtd0: 00040000 ...": a label ending in ':' and a hexadecimal size.
bool is_partition_line(std::string_view line) {
  const std::string_view label = first_word(line);
  if (label.size() < 2 || label.back() != ':')
    return false;
  line.remove_prefix(line.find(label) + label.size());
  const std::string_view size = first_word(line);
  // The usual header, 'dev: size erasesize name', also starts with a word ending in ':', but
  // 'size' is not hexadecimal. Eight digits cover 32 bits.
  return !size.empty() && size.size() <= 8 &&
         size.find_first_not_of("0123456789abcdefABCDEF") ==
             std::string_view::npos;
}

}  // namespace

std::string listing_warning(std::string_view text, size_t partitions) {
  const std::string_view header = listing_next_line(&text);
  if (is_partition_line(header))
    return "warning: the first line of the /proc/mtd copy ('" +
           std::string(first_word(header)) +
           "') is a partition, not the header: fwupdate skips the first "
           "line, so it leaves that partition out and maps every later one "
           "one device lower; copy the whole of /proc/mtd";
  for (size_t n = 0; n < partitions && !text.empty(); ++n) {
    const std::string_view label = first_word(listing_next_line(&text));
    const std::string device = "mtd" + std::to_string(n);
    // With labels mtd0 and mtd2, the second line has n = 1, so 'mtd2:' is compared with 'mtd1:'
    // and reported.
    if (label != device + ":")
      return "warning: the line labelled '" + std::string(label) +
             "' is mapped as /dev/" + device +
             ": fwupdate numbers the devices by line, not by label";
  }
  return "";
}
