/*
 * Makes a uniquely named folder on construction and removes it on destruction; an empty path_
 * marks that none was made.
 */
#include "temp_dir.h"

#include <cstdlib>
#include <filesystem>

#include "file_text.h"

temp_dir::temp_dir() {
  std::error_code error;
  std::string pattern =
      (std::filesystem::temp_directory_path(error) / "fwupdate-test-XXXXXX")
          .string();
  // mkdtemp replaces the six X's in place, so pattern holds the real name afterwards.
  path_ = !error && mkdtemp(pattern.data()) ? pattern : "";
}

temp_dir::~temp_dir() {
  std::error_code ignored;
  if (!path_.empty())
    std::filesystem::remove_all(path_, ignored);
}

std::string temp_dir::write(const std::string& name,
                            const std::string& bytes) const {
  write_file_text(file(name), bytes);
  return file(name);
}
