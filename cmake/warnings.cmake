# The warnings of the project's own code, as errors: one definition for
# the main build and the fuzz build.
add_library(fwupdate_warnings INTERFACE)
target_compile_options(fwupdate_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Werror)
