// The rule for the device-tree compatible string of a sealed table, the
// same wherever a tool takes or reads one (fwpack's `option compatible`,
// fwpreview's view of an updater's binding, the packages' device type):
// 1 to 127 bytes (kMaxCompatible), every byte printable ASCII other than
// the double quote and the backslash (shown_as_is in src/report.h, the
// bytes the updater prints as they are). Such a string is shown, quoted
// and put into a package's metadata as it is, and no terminal sequence
// can hide in it.
#pragma once

#include <string>
#include <string_view>

// "" when `s` keeps the rule, otherwise the reason, with the string shown
// escaped as the updater would print it.
std::string compatible_string_problem(std::string_view s);

// A string from a table or a device (a compatible string, a partition's
// name) as the updater shows it: bytes outside the rule's set as \xNN.
std::string shown_escaped(std::string_view s);
