// What kind of file a tool was given, by its first bytes, for the
// mistakes that are easy to make: a manifest, a /proc/mtd copy or a
// package where an update is wanted, an update where the listing is.
#pragma once

#include <cstddef>
#include <string>

// What the bytes are when they cannot be an updater or a table file: "a
// squashfs image", "a tar archive (a Mender artifact is one)", ... or
// nullptr when they may be one. A table's first word is its size, at most
// 500, so its third and fourth bytes are 0; text has none.
const char* input_kind_not_update(const unsigned char* bytes, size_t size);

// Why a /proc/mtd copy was not copied as the kernel wrote it: an update
// given in its place (NUL bytes), a shell prompt or command copied with it
// (a first line that is neither the header "dev: ..." nor a device's
// line, or a line after the devices). "" when it may be a copy.
std::string input_kind_listing_problem(const unsigned char* bytes, size_t size);
