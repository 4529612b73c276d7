// A scratch folder for a test, removed with everything in it afterwards.
#pragma once

#include <string>

class temp_dir {
 public:
  // A fresh folder under the system's temporary folder; path() is "" if
  // none could be made.
  temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  ~temp_dir();

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Writes a file in the folder and returns its path.
  std::string write(const std::string& name, const std::string& bytes) const;

 private:
  std::string path_;
};
