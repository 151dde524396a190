/*
 * Gathers a file in pieces of up to 4096 bytes until read returns 0, so a short read is not taken
 * for the end.
 */
#include "kernel_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

bool readKernelFile(const std::string& path, std::string& text) {
  text.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      // close may overwrite errno, so the read's error is kept across it.
      const int error = errno;
      close(fd);
      text.clear();
      errno = error;
      return false;
    }
    if (got == 0) {
      break;
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
  close(fd);
  return true;
}
