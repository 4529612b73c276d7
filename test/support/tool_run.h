// Runs a built tool as a user would, its output and error kept.
#pragma once

#include <string>
#include <vector>

#include "temp_dir.h"

struct tool_run {
  int status = -1;  // exit status, or -1 when it did not exit
  std::string out;
  std::string err;
};

// Runs args[0] with args (no shell), standard input /dev/null, standard
// output and error in files of `scratch`, and waits for it.
tool_run run_tool(const std::vector<std::string>& args,
                  const temp_dir& scratch);

// The whole file, or "" when it cannot be read.
std::string file_bytes_or_empty(const std::string& path);
