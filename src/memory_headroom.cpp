/*
 * Reduces the text of /proc and cgroup files to one figure, the fewest bytes that a source still
 * leaves. readMemoryHeadroom starts with no figure and offers it MemAvailable, then limit less
 * usage at each level of the process's cgroup path; takeSmaller keeps the lower one with its
 * source's name. The parsers work on text alone: a file that cannot be read becomes empty text,
 * which yields no number and leaves the figure as it was.
 */
#include "memory_headroom.h"

#include <algorithm>

#include "kernel_file.h"
#include "text_fields.h"

namespace {

// Limits from here on mean none: no machine has 2^60 bytes.
constexpr uint64_t kNoLimit = uint64_t{1} << 60;

// A kernel file's text; empty when it cannot be read, which sets no limit.
std::string textOf(const std::string& path) {
  std::string text;
  readKernelFile(path, text);
  return text;
}

// The number after any blanks at the start of text.
std::optional<uint64_t> leadingNumber(std::string_view text) {
  text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
  uint64_t value = 0;
  if (!takeNumber(text, value)) {
    return std::nullopt;
  }
  return value;
}

void takeSmaller(memoryHeadroom& room, uint64_t bytes, const char* source) {
  // On a tie the earlier source keeps its name, so MemAvailable wins over an equal cgroup figure.
  if (!room.bytes || bytes < *room.bytes) {
    room.bytes = bytes;
    room.source = source;
  }
}

// Limit less usage for the cgroup at path and each of its ancestors: a limit
// set higher up binds as well.
void takeCgroup(memoryHeadroom& room, const memoryCgroup& cgroup, const std::string& fileRoot) {
  const std::string root = fileRoot + (cgroup.v1 ? "/sys/fs/cgroup/memory" : "/sys/fs/cgroup");
  const char* const limitFile = cgroup.v1 ? "memory.limit_in_bytes" : "memory.max";
  const char* const usageFile = cgroup.v1 ? "memory.usage_in_bytes" : "memory.current";
  std::string path = cgroup.path;
  for (;;) {
    const std::string directory = root + (path == "/" ? "" : path) + "/";
    const std::optional<uint64_t> limit = parseCgroupBytes(textOf(directory + limitFile));
    const std::optional<uint64_t> usage = parseCgroupBytes(textOf(directory + usageFile));
    if (limit && usage) {
      // Usage can stand above the limit, and the unsigned subtraction would then wrap to a huge
      // headroom.
      takeSmaller(room, *limit > *usage ? *limit - *usage : 0, limitFile);
    }
    if (path.empty() || path == "/") {
      return;
    }
    const std::size_t slash = path.rfind('/');
    // "/a/b" becomes "/a", then "/", whose own files are still read before the loop returns.
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
}

}  // namespace

std::optional<uint64_t> parseMemAvailable(std::string_view meminfo) {
  constexpr std::string_view kKey = "MemAvailable:";
  std::optional<uint64_t> bytes;
  forEachLine(meminfo, [&](std::string_view line) {
    if (!line.starts_with(kKey)) {
      return true;
    }
    const std::optional<uint64_t> kilobytes = leadingNumber(line.substr(kKey.size()));
    // Checked before multiplying, so the product cannot overflow: the largest value let through,
    // 2^50, gives 2^60 bytes.
    if (kilobytes && *kilobytes <= kNoLimit / 1024) {
      bytes = *kilobytes * 1024;
    }
    return false;  // the first such line says it
  });
  return bytes;
}

std::optional<memoryCgroup> findMemoryCgroup(std::string_view procSelfCgroup) {
  std::optional<memoryCgroup> unified;
  std::optional<memoryCgroup> v1;
  forEachLine(procSelfCgroup, [&](std::string_view line) {
    // "<hierarchy id>:<controllers>:<path>"
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) {
      return true;
    }
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    if (line.substr(0, first) == "0" && controllers.empty()) {
      // Only remembered: a v1 memory line further down still takes precedence.
      unified = memoryCgroup{false, path};
      return true;
    }
    // Compares whole names between commas: in "cpu,memory" the first pass ends at comma 3 and the
    // second, from 4, matches. After the last name, from is one past the size, which ends the
    // loop.
    for (std::size_t from = 0; from <= controllers.size();) {
      const std::size_t comma = std::min(controllers.find(',', from), controllers.size());
      if (controllers.substr(from, comma - from) == "memory") {
        v1 = memoryCgroup{true, path};
        return false;
      }
      from = comma + 1;
    }
    return true;
  });
  return v1 ? v1 : unified;
}

std::optional<uint64_t> parseCgroupBytes(std::string_view text) {
  const std::optional<uint64_t> value = leadingNumber(text);
  if (!value || *value >= kNoLimit) {
    return std::nullopt;  // "max", empty, or no limit at all
  }
  return value;
}

memoryHeadroom readMemoryHeadroom(const std::string& root) {
  memoryHeadroom room;
  if (const std::optional<uint64_t> available = parseMemAvailable(textOf(root + "/proc/meminfo"))) {
    takeSmaller(room, *available, "MemAvailable");
  }
  if (const std::optional<memoryCgroup> cgroup =
          findMemoryCgroup(textOf(root + "/proc/self/cgroup"))) {
    takeCgroup(room, *cgroup, root);
  }
  return room;
}
