/*
 * Turns a command line into pairs of option index and value, kept in command-line order, and stops
 * at the first help request, version request or error, leaving earlier pairs in args.
 */
#include "tool_args.h"

#include <cstdio>
#include <cstring>

#include "compatible_string.h"

int tool_args_parse(const char* tool,
                    int argc,
                    char** argv,
                    const tool_option* options,
                    size_t count,
                    std::vector<tool_arg>* args) {
  bool operands_only = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // Index -1 marks an operand; a lone "-" counts as one, and so does an empty string.
    if (operands_only || arg[0] != '-' || arg[1] == '\0') {
      args->push_back({-1, arg});
      continue;
    }
    if (std::strcmp(arg, "--") == 0) {
      operands_only = true;
      continue;
    }
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0)
      return kArgsHelp;
    if (std::strcmp(arg, "--version") == 0)
      return kArgsVersion;
    const char* equals = std::strchr(arg, '=');
    const size_t name_length = equals != nullptr
                                   ? static_cast<size_t>(equals - arg)
                                   : std::strlen(arg);
    size_t k = 0;
    // Comparing lengths first rules out prefixes: for --out=x the length is 5, so an option named
    // --output does not match.
    while (k < count && (std::strlen(options[k].name) != name_length ||
                         std::strncmp(options[k].name, arg, name_length) != 0))
      ++k;
    const std::string name = shown_escaped({arg, name_length});
    if (k == count) {
      std::fprintf(stderr, "%s: unknown option '%s'; see %s --help\n", tool,
                   name.c_str(), tool);
      return kArgsError;
    }
    if (!options[k].takes_value) {
      if (equals != nullptr) {
        std::fprintf(stderr, "%s: %s takes no value; see %s --help\n", tool,
                     name.c_str(), tool);
        return kArgsError;
      }
      args->push_back({static_cast<int>(k), ""});
    } else if (equals != nullptr) {
      // A bare --out= yields an empty value.
      args->push_back({static_cast<int>(k), equals + 1});
    } else if (i + 1 < argc) {
      // Takes the next argument whatever it looks like, even "--" or "--help", and the increment
      // keeps the loop from reading it again.
      args->push_back({static_cast<int>(k), argv[++i]});
    } else {
      std::fprintf(stderr, "%s: %s needs a value; see %s --help\n", tool,
                   name.c_str(), tool);
      return kArgsError;
    }
  }
  return kArgsOk;
}

void tool_print_version(const char* tool) {
  std::printf("%s %s\n", tool, FWUPDATE_VERSION);
}
