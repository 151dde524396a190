// Writing a whole buffer to a descriptor, however the kernel splits it.
#pragma once

#include <cstddef>

// Writes all of text, resuming after partial writes and interrupted calls.
// Returns 0, or the errno of the write that failed.
int writeAll(int fd, const char* text, std::size_t length);
