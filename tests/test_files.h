// Files of a test: a temporary directory of its own, whole-file reads and
// writes, and the receiver's CSV read back through the receiver's own parser.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "capture_record.h"
#include "csv_line.h"

// A fresh directory under /tmp, removed with everything in it when it goes.
class tempDirectory {
 public:
  tempDirectory();
  ~tempDirectory();
  tempDirectory(const tempDirectory&) = delete;
  tempDirectory& operator=(const tempDirectory&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

bool fileExists(const std::string& path);
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
std::vector<std::string> splitLines(const std::string& text);
// The lines of a page's fenced blocks of one kind ("```sh"), in their order:
// the recipes of the pages under doc/, which tests run as written.
std::vector<std::string> fencedLines(const std::string& page, const std::string& kind);
// The same blocks, each whole (its empty lines kept), in their order.
std::vector<std::string> fencedBlocks(const std::string& page, const std::string& kind);
// PATH=, with program's directory first, as a user who installed it has it.
std::string searchPathWith(const std::string& program);
// The value after "name: " on the line that begins with it (a capture-report
// report is one such line a figure), or "<no name>".
std::string field(const std::string& text, const std::string& name);
// The names in a directory, "." and ".." left out.
std::vector<std::string> filesIn(const std::string& directory);

// Parses the text of a receiver's CSV file. A line that parseCsvLine refuses,
// or a last line without its line feed, makes the result empty and sets error
// to the line's number and text.
std::optional<std::vector<csvFields>> parseCsv(const std::string& text, std::string& error);

// The rows of the receiver's CSV file at path. A missing file or a malformed
// line fails the running test and gives no rows.
std::vector<csvFields> readCsvRows(const std::string& path);

// A captured record with these three exported values, the rest zero.
capturedRecord makeRecord(uint32_t word, uint64_t value, uint64_t time);
