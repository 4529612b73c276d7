// Runs an updater against the simulated flash: writes the simulation's
// files into a scratch folder, runs the program with the interposer
// preloaded (in a sanitized build, after the sanitizer runtime), and reads
// back its output, its exit status, the device-call log and the flash.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "layout_partition.h"

// One /dev/mtdN of a layout; the devices lie back to back in the flash
// file, mtd0 first.
using sim_layout_partition = layout_partition;

// One line of the device-call log that names an operation.
struct sim_op_line {
  std::string kind;    // open, getinfo, erase, seek, write, close, ioctl
  std::string path;    // /dev/mtdN
  std::string result;  // after "-> ": "0", "4096", "-1 EIO"
  std::string text;    // the whole line
};

// What the simulation held when the updater stopped (SIGTSTP), before the
// runner let it go on.
struct sim_stop {
  std::vector<unsigned char> flash;
  std::string out;  // its standard output so far (a file)
  std::string log;
};

struct sim_run {
  int wait_status = -1;  // as waitpid gave it
  int exit_status = -1;  // -1 when the process did not exit normally
  std::string out;       // standard output
  std::string err;       // standard error
  std::string log;       // the whole device-call log
  std::vector<sim_op_line> ops;
  std::vector<unsigned char> flash;
  std::vector<sim_stop> stops;  // each time the updater stopped
};

// What the updater finds as /proc/mtd.
constexpr int kSimListingOfLayout = 0;  // sim_proc_mtd_text(layout)
constexpr int kSimListingGiven = 1;     // sim_setup::proc_mtd as it is
constexpr int kSimListingMissing = 2;   // no such file: opening it fails

// Where the updater's standard output goes.
constexpr int kSimStdoutFile = 0;          // a file; sim_run::out holds it
constexpr int kSimStdoutClosedPipe = 1;    // a pipe whose reader has gone
constexpr int kSimStdoutReaderLeaves = 2;  // see sim_setup::stdout_lines

struct sim_setup {
  std::string updater;  // the fwupdate executable
  std::string dir;      // scratch folder, e.g. a temp_dir's
  std::vector<sim_layout_partition> layout;
  int listing = kSimListingOfLayout;  // kSimListing*
  std::string proc_mtd;               // with kSimListingGiven
  // /proc/device-tree/compatible: these bytes (NUL-separated strings), or
  // no such file when dt_compatible_present is false.
  bool dt_compatible_present = false;
  std::string dt_compatible;
  // /proc/cmdline: this text, or no such file when cmdline_present is
  // false.
  bool cmdline_present = false;
  std::string cmdline;
  int stdout_mode = kSimStdoutFile;  // kSimStdout*
  // With kSimStdoutReaderLeaves: a pipe whose reader takes this many lines
  // (sim_run::out holds what it read), then hangs up on the run (SIGHUP),
  // closes its end and leaves.
  int stdout_lines = 0;
  // Standard error on a pseudo-terminal instead of a file; sim_run::err
  // then holds what the terminal received (newlines as "\r\n").
  bool stderr_terminal = false;
  // Output files are setup.dir/stdout<tag> and stderr<tag>: two runs on
  // one simulation keep theirs apart.
  std::string output_tag;
  // The updater leads a process group of its own, so that a stop signal
  // stops it wherever the tests run.
  bool own_process_group = false;
  // Signals blocked when the updater starts, as a caller that blocked them
  // leaves them.
  std::vector<int> blocked_signals;
  // Options of /dev/mtdN's layout line, by N ("ro", "flags=0x800"; see
  // README.md); devices past its end have none.
  std::vector<std::string> device_options;
  // A program and its arguments that start the updater: the updater's
  // path is added as the last argument. Empty: the updater itself.
  std::vector<std::string> launcher;
  // The updater's arguments (after its path).
  std::vector<std::string> args;
};

// "dev: size erasesize name" and a line "mtdN: SIZE ERASESIZE "partN""
// for each device of the layout.
std::string sim_proc_mtd_text(const std::vector<sim_layout_partition>& layout);

// The simulator's layout file for the devices back to back, each line
// with its options, if any.
std::string sim_layout_text(const std::vector<sim_layout_partition>& layout,
                            const std::vector<std::string>& options = {});

// The bytes of all the layout's devices together.
uint64_t sim_flash_length(const std::vector<sim_layout_partition>& layout);

// The operation lines of a log; CUT, MISMATCH and VIOLATION lines stay in
// the whole text only.
std::vector<sim_op_line> sim_parse_ops(const std::string& log);

// The whole lines of a run's calls that change the flash: erase, seek and
// write, in order.
std::vector<std::string> sim_flash_changes(const sim_run& run);

// Runs the updater once, with setup.args, on `flash` with `faults` (the
// faults file's text). A log left by an earlier run in the folder is
// removed first. False with *error set when the run could not be made at
// all; a run that fails or dies is still a run.
bool sim_run_updater(const sim_setup& setup,
                     const std::vector<unsigned char>& flash,
                     const std::string& faults,
                     sim_run* run,
                     std::string* error);

// Runs `first` and, once the simulation's log holds `second_after`,
// starts `second` on the same simulation (setup.dir, flash, listing and
// faults; its own output_tag) while the first still runs; waits for both.
// Each run gets the whole shared log and the flash both left. False with
// *error set when a run could not be made, or the log never showed
// `second_after` (10 s).
bool sim_run_updaters_together(const sim_setup& first,
                               const sim_setup& second,
                               const std::vector<unsigned char>& flash,
                               const std::string& faults,
                               const std::string& second_after,
                               sim_run* first_run,
                               sim_run* second_run,
                               std::string* error);
