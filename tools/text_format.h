// printf-style formatting into a std::string, for the host tools and the
// tests, never cut short. Declared with the format attribute, so the
// compiler checks every call's arguments against its format (-Wformat,
// an error under -Werror).
#pragma once

#include <string>

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
