// Whole files in and out of memory.
#pragma once

#include <string>
#include <vector>

// Reads the whole file, without a bound: for files the caller made or
// trusts (tests, the board's check). The tools read their inputs with
// read_input_file (input_file.h). 0, or -1 with "PATH: reason" in *error.
int read_file_bytes(const std::string& path,
                    std::vector<unsigned char>* out,
                    std::string* error);

// write_output_file (output_file.h) with no inputs to protect.
// 0, or -1 with "PATH: reason" in *error.
int write_file_bytes(const std::string& path,
                     const std::vector<unsigned char>& bytes,
                     std::string* error);
