// Where two texts part: for the checks that compare what the guest
// printed with what it should have printed.
#pragma once

#include <string>

// Prints the first line, 1-based, where two texts differ, both versions
// of it quoted, under the name `what`.
void show_text_difference(const char* what,
                          const std::string& want,
                          const std::string& got);
