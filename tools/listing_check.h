// What a copy of /proc/mtd says that the updater reads differently: the
// updater skips the first line as the header and numbers the devices by
// line, never by label.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// One warning line, without newline, when the copy's first line is a
// partition rather than the header (a copy made with `grep ^mtd`), or
// when a mapped line's label is not the device the updater writes for it
// (labels with gaps); "" otherwise. partitions: how many lines after the
// first the updater maps.
std::string listing_warning(std::string_view text, size_t partitions);

// The next line of a /proc/mtd copy, without its newline; *text moves
// past it.
std::string_view listing_next_line(std::string_view* text);
