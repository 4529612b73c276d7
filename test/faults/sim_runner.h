// Runs the updater against the simulated flash: writes the simulation's
// files into a scratch folder, runs the program with the interposer
// preloaded, and reads back its output, the device-call log and the flash.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sim_layout_partition {
  uint32_t size;
  uint32_t erasesize;
};

// One line of the device-call log that names an operation.
struct sim_op_line {
  std::string kind;    // open, getinfo, erase, seek, write, close, ioctl
  std::string path;    // /dev/mtdN
  std::string result;  // after "-> ": "0", "4096", "-1 EIO"
  std::string text;    // the whole line
};

struct sim_run {
  int exit_status = -1;  // -1 when the process did not exit normally
  std::string out;       // standard output
  std::string log;       // the whole device-call log
  std::vector<sim_op_line> ops;
  std::vector<unsigned char> flash;
};

struct sim_setup {
  std::string updater;    // the fwupdate executable
  std::string preload;    // LD_PRELOAD value: the interposer, and what
                          // must come before it
  std::string dir;        // scratch folder, made by sim_make_dir
  std::vector<sim_layout_partition> layout;
};

// A fresh scratch folder under the system's temporary folder.
std::string sim_make_dir();
void sim_remove_dir(const std::string& dir);

// Runs the updater once on `flash` with `faults` (the faults file's text).
// False with *error set when the run could not be made at all.
bool sim_run_updater(const sim_setup& setup, const std::vector<unsigned char>& flash,
                     const std::string& faults, sim_run* run, std::string* error);

bool read_whole_file(const std::string& path, std::string* text);
