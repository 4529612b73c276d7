// Writing a tool's output file so that no other file is ever destroyed.
#pragma once

#include <string>
#include <vector>

// Writes bytes to the file at path. Before anything is written it refuses
//  - a path that exists and is not a regular file (a device, a FIFO, a
//    socket, a folder): nothing is written into it or put in its place;
//  - a path that is the same file (device and inode) as one of inputs;
//  - a symbolic link whose target does not exist.
// A symbolic link at path stays a link: its target is replaced. The bytes
// go to a new file made with mkstemp in the target's folder, which is then
// renamed over the target, so a failed run leaves the old file as it was
// and no temporary file behind. A new file gets 0666 less the umask, a
// replaced one keeps its permissions.
// 0, or -1 with "PATH: reason" in *error.
int write_output_file(const std::string& path,
                      const std::vector<unsigned char>& bytes,
                      const std::vector<std::string>& inputs,
                      std::string* error);
