/*
 * Gives tests a scratch directory, whole-file reads and writes, and parsers for the text that
 * programs print or export. Most of the parsing rests on splitLines or on forEachLine beneath it,
 * so lines are cut the same way throughout. Reading CSV rows goes from the existence check through
 * readFile to parseCsv. That parser only reports an error, and readCsvRows turns it into a test
 * failure.
 */
#include "test_files.h"

#include <dirent.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "text_fields.h"

tempDirectory::tempDirectory() {
  char pattern[] = "/tmp/server_test.XXXXXX";
  // mkdtemp replaces the X's in place, so the pattern has to be a writable array, and path_ is
  // copied from it only afterwards.
  if (mkdtemp(pattern) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  }
  path_ = pattern;
}

tempDirectory::~tempDirectory() {
  // Depth first and without following links, so a link in the directory
  // (to /dev/full, say) is removed, never what it points to.
  nftw(
      path_.c_str(),
      [](const char* path, const struct stat*, int, FTW*) {
        ::remove(path);  // what cannot be removed stays under /tmp, harmless
        // A nonzero return would end the walk early and leave the remaining entries behind.
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
}

bool fileExists(const std::string& path) {
  struct stat info {};
  // lstat looks at the link itself, so a dangling link counts as existing.
  return lstat(path.c_str(), &info) == 0;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // A missing file and an empty one both come back as "".
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Flushing here brings out errors of buffered writes; a failed open shows up here too.
  if (!out.flush()) {
    ADD_FAILURE() << "cannot write " << path;
  }
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  forEachLine(text, [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  });
  return lines;
}

std::string field(const std::string& text, const std::string& name) {
  for (const std::string& line : splitLines(text)) {
    // Searching back from position 0 matches only at the line's start: "lost" takes "0 (0.000%)"
    // from "lost: 0 (0.000%)".
    if (line.rfind(name + ": ", 0) == 0) {
      return line.substr(name.size() + 2);
    }
  }
  return "<no " + name + ">";
}

std::vector<std::string> filesIn(const std::string& directory) {
  std::vector<std::string> names;
  DIR* const dir = opendir(directory.c_str());
  // A directory that cannot be opened gives an empty list; names come in readdir's order,
  // unsorted.
  while (const dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  if (dir != nullptr) {
    closedir(dir);
  }
  return names;
}

std::optional<std::vector<csvFields>> parseCsv(const std::string& text, std::string& error) {
  std::vector<csvFields> rows;
  const bool whole = forEachLine(text, [&](std::string_view line) {
    // A last line without its line feed is torn, however it reads.
    const bool ended = line.data() + line.size() < text.data() + text.size();
    const std::optional<csvFields> fields = ended ? parseCsvLine(line) : std::nullopt;
    if (!fields) {
      error = "line " + std::to_string(rows.size() + 1) + ": \"" + std::string(line) + "\"";
      return false;
    }
    rows.push_back(*fields);
    return true;
  });
  if (!whole) {
    return std::nullopt;
  }
  return rows;
}

std::vector<csvFields> readCsvRows(const std::string& path) {
  if (!fileExists(path)) {
    ADD_FAILURE() << "no file " << path;
    return {};
  }
  std::string error;
  std::optional<std::vector<csvFields>> rows = parseCsv(readFile(path), error);
  if (!rows) {
    ADD_FAILURE() << path << ": " << error;
    return {};
  }
  return std::move(*rows);
}

capturedRecord makeRecord(uint32_t word, uint64_t value, uint64_t time) {
  capturedRecord record{};
  record.payload.loggedWord = word;
  record.payload.loggedValue = value;
  record.receiveTimeUs = time;
  return record;
}

std::vector<std::string> fencedLines(const std::string& page, const std::string& kind) {
  std::vector<std::string> lines;
  bool inBlock = false;
  for (const std::string& line : splitLines(readFile(page))) {
    if (line.starts_with("```")) {
      // A bare closing fence differs from the opening one, so the same comparison ends the block.
      inBlock = line == "```" + kind;
    } else if (inBlock && !line.empty()) {
      lines.push_back(line);
    }
  }
  return lines;
}

std::vector<std::string> fencedBlocks(const std::string& page, const std::string& kind) {
  std::vector<std::string> blocks;
  bool inBlock = false;
  for (const std::string& line : splitLines(readFile(page))) {
    if (line.starts_with("```")) {
      inBlock = line == "```" + kind;
      if (inBlock) {
        // Added at the opening fence, so blocks.back() below exists and an empty block still
        // counts.
        blocks.emplace_back();
      }
    } else if (inBlock) {
      blocks.back() += line + "\n";
    }
  }
  return blocks;
}

std::string searchPathWith(const std::string& program) {
  // "/opt/bin/tool" gives "PATH=/opt/bin:/usr/bin:/bin".
  return "PATH=" + program.substr(0, program.rfind('/')) + ":/usr/bin:/bin";
}
