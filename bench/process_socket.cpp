/*
 * Joins two views under /proc: the socket inodes behind a process's descriptor links, and the rows
 * of its UDP table, returning the first match with a local port. A directory or table that can't
 * be read gives no match instead of an error, so callers can't tell a vanished process from one
 * still unbound.
 */
#include "process_socket.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kernel_file.h"
#include "text_fields.h"

namespace {

// The inodes of the sockets that a process ("self" or a pid) holds.
std::vector<uint64_t> socketInodes(const std::string& process) {
  const std::string fdDirectory = "/proc/" + process + "/fd";
  std::vector<uint64_t> inodes;
  DIR* const directory = opendir(fdDirectory.c_str());
  if (directory == nullptr) {
    return inodes;
  }
  constexpr std::string_view kPrefix = "socket:[";
  while (const dirent* entry = readdir(directory)) {
    char target[256];
    const std::string link = fdDirectory + "/" + entry->d_name;
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    // readlink writes no terminating NUL, so its result bounds the text; a failure (-1) gives an
    // empty view, skipped below.
    const std::string_view text(target, length > 0 ? static_cast<std::size_t>(length) : 0);
    if (!text.starts_with(kPrefix)) {
      continue;
    }
    uint64_t inode = 0;
    std::string_view rest = text.substr(kPrefix.size());
    // "socket:[4026]" leaves "4026]" to parse, then "]".
    if (takeNumber(rest, inode) && rest.starts_with(']')) {
      inodes.push_back(inode);
    }
  }
  closedir(directory);
  return inodes;
}

}  // namespace

std::optional<udpSocketLine> processUdpSocket(pid_t pid) {
  const std::string process = std::to_string(pid);
  const std::vector<uint64_t> ours = socketInodes("self");
  // The table of the process's own network namespace.
  std::string table;
  readKernelFile("/proc/" + process + "/net/udp", table);  // unreadable: no socket found
  for (const uint64_t inode : socketInodes(process)) {
    if (std::find(ours.begin(), ours.end(), inode) != ours.end()) {
      continue;
    }
    // TCP and Unix sockets have inodes too, but no row here.
    const std::optional<udpSocketLine> line = findUdpSocket(table, inode);
    if (line && line->localPort != 0) {  // port 0: not bound yet
      return line;
    }
  }
  return std::nullopt;
}
