/*
 * Reads and writes whole files through binary streams, so no byte is translated on the way, and
 * reports a failure only as false.
 */
#include "file_text.h"

#include <fstream>
#include <sstream>

bool read_file_text(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  std::ostringstream all;
  all << in.rdbuf();
  // An empty file sets failbit on `all`, not badbit on `in`, so it still reads as "" with true.
  if (in.bad())
    return false;
  *text = all.str();
  return true;
}

bool write_file_text(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  // close() has flushed the buffer, so a failed open, write or flush shows in the stream's state
  // here.
  return static_cast<bool>(out);
}

bool write_file_text(const std::string& path, const std::string& text) {
  return write_file_text(path, text.data(), text.size());
}
