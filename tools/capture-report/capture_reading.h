// Reading captures: each CSV streamed in large blocks into its analysis, so
// that a capture of any size needs only the memory its figures need; several
// side by side, a thread each; and, while they are read, a progress line on a
// terminal.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "capture_analysis.h"
#include "capture_lines.h"

// The first file that names a file given before it (the same file by
// another path, or standard input twice), as the two places in files; none
// when each is given once. A file that cannot be looked at is left to the
// reading to tell of.
struct fileGivenTwice {
  std::size_t first = 0;
  std::size_t again = 0;
};
std::optional<fileGivenTwice> findFileGivenTwice(const std::vector<std::string>& files);

// The figures of each file, in the files' order, read on up to jobs threads,
// each taking the next file not yet taken. While they are read, a line on
// standard error tells how far, when it is a terminal and reading takes more
// than a second; it is erased before this returns. With fingerprints, each
// capture's fingerprint is made as it is read. Lines are read by path.
std::vector<namedCapture> readCaptures(const std::vector<std::string>& files,
                                       const analysisSettings& settings, std::size_t jobs,
                                       linePath path, bool fingerprints = false);
