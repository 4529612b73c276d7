// Status codes shared by the whole program: 0, or the negative code of
// the first failure. The updater exits with the code's low 8 bits.
#pragma once

constexpr int kStatusOk = 0;
constexpr int kStatusNotFound = -1;      // open failed, or no partition
constexpr int kStatusRefused = -1;       // the image table is refused
constexpr int kStatusNoMemory = -2;      // allocation failed
constexpr int kStatusNotMtd = -2;        // no usable MEMGETINFO answer
constexpr int kStatusMisaligned = -3;    // piece not on erase-block bounds
constexpr int kStatusEraseFailed = -4;   // MEMERASE failed
constexpr int kStatusWriteFailed = -6;   // seek or write failed or short
constexpr int kStatusVerifyFailed = -7;  // read back differs from the data
