// The command-line conventions of the host tools (fwpack, fwpreview):
// "--opt value" and "--opt=value", "--" ends the options, "-" alone is an
// operand, --help (-h) and --version, and an unknown option named in the
// error with where to look.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct tool_option {
  const char* name;  // "--proc-mtd"
  bool takes_value;
};

struct tool_arg {
  int option;         // index into the tool's options, or -1: an operand
  std::string value;  // the option's value, or the operand
};

constexpr int kArgsOk = 0;
constexpr int kArgsHelp = 1;
constexpr int kArgsVersion = 2;
constexpr int kArgsError = -1;

// The arguments in order. kArgsHelp or kArgsVersion when --help, -h or
// --version comes before any error; kArgsError after a line on standard
// error ("TOOL: unknown option '--frob'; see TOOL --help").
int tool_args_parse(const char* tool,
                    int argc,
                    char** argv,
                    const tool_option* options,
                    size_t count,
                    std::vector<tool_arg>* args);

// "TOOL VERSION" on standard output, the project's version.
void tool_print_version(const char* tool);
