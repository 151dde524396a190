/*
 * Loops on write until no bytes remain, so a length of 0 returns 0 without a system call.
 */
#include "write_all.h"

#include <unistd.h>

#include <cerrno>

int writeAll(int fd, const char* text, std::size_t length) {
  while (length > 0) {
    const ssize_t written = write(fd, text, length);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    text += written;
    length -= static_cast<std::size_t>(written);
  }
  return 0;
}
