/*
 * Cuts both texts into lines that keep their newline, walks them in step to the first unequal pair
 * and prints that pair. Callers compare first: equal texts would be reported as differing one past
 * their last line.
 */
#include "text_difference.h"

#include <cstdio>
#include <vector>

namespace {

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    // For "a\nb" the second pass has from = 2 and nl = 2, takes "b" and ends with from = 3.
    if (nl == std::string::npos)
      nl = text.size() - 1;  // last line without newline
    lines.push_back(text.substr(from, nl + 1 - from));
    from = nl + 1;
  }
  return lines;
}

std::string shown(const std::vector<std::string>& lines, size_t i) {
  if (i >= lines.size())
    return "<no more lines>";
  std::string line = lines[i];
  // Marked so that "x" and "x\n" do not look alike.
  if (!line.empty() && line.back() == '\n')
    line.pop_back();
  else
    line += "<no newline>";
  return "\"" + line + "\"";
}

}  // namespace

void show_text_difference(const char* what,
                          const std::string& want,
                          const std::string& got) {
  const std::vector<std::string> a = split_lines(want), b = split_lines(got);
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i])
    ++i;
  std::printf(
      "  %s differs at line %zu:\n    expected: %s\n"
      "    got:      %s\n",
      what, i + 1, shown(a, i).c_str(), shown(b, i).c_str());
}
