/*
 * Looks up a socket's drop counter by matching the inode that fstat gives for the descriptor
 * against the inode column of /proc/net/udp. readSocketDrops reads the table as text,
 * findUdpSocket walks it line by line, and parseUdpSocketLine cuts a line into thirteen columns
 * and converts four of them. A line that does not parse is skipped, so a socket on such a line is
 * reported as not listed.
 */
#include "socket_drops.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "kernel_file.h"
#include "text_fields.h"

namespace {

// Splits off the next blank-separated column of line.
std::string_view nextColumn(std::string_view& line) {
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  // npos is the largest size_t, so std::min turns "no blank found" into the end of the line.
  const std::size_t end = std::min(line.find_first_of(" \t\n"), line.size());
  const std::string_view column = line.substr(0, end);
  line.remove_prefix(end);
  return column;
}

}  // namespace

std::optional<udpSocketLine> parseUdpSocketLine(std::string_view line) {
  // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid
  // timeout inode ref pointer drops
  std::string_view columns[13];
  for (std::string_view& column : columns) {
    column = nextColumn(line);
    if (column.empty()) {
      return std::nullopt;
    }
  }
  udpSocketLine parsed;
  const std::string_view local = columns[1];
  const std::string_view queues = columns[4];
  const std::size_t localColon = local.find(':');
  const std::size_t queueColon = queues.find(':');
  // Both fields are hexadecimal and only the part after the colon is read: 0100007F:1F90 gives
  // port 8080. The header fails here, since local_address has no colon.
  if (localColon == std::string_view::npos || queueColon == std::string_view::npos ||
      !parseNumber(local.substr(localColon + 1), parsed.localPort, 16) ||
      !parseNumber(queues.substr(queueColon + 1), parsed.rxQueueBytes, 16) ||
      !parseNumber(columns[9], parsed.inode, 10) || !parseNumber(columns[12], parsed.drops, 10)) {
    return std::nullopt;
  }
  return parsed;
}

std::optional<udpSocketLine> findUdpSocket(std::string_view procNetUdp, uint64_t inode) {
  std::optional<udpSocketLine> found;
  forEachLine(procNetUdp, [&](std::string_view text) {
    const std::optional<udpSocketLine> line = parseUdpSocketLine(text);
    if (line && line->inode == inode) {
      found = line;
    }
    // False once found, which stops forEachLine at the first match.
    return !found;
  });
  return found;
}

std::optional<uint64_t> readSocketDrops(int socketFd, std::string& error) {
  struct stat socketStat {};
  if (fstat(socketFd, &socketStat) != 0) {
    error = std::string("cannot identify the socket: ") + std::strerror(errno);
    return std::nullopt;
  }
  std::string text;
  if (!readKernelFile("/proc/net/udp", text)) {
    error = std::string("/proc/net/udp: ") + std::strerror(errno);
    return std::nullopt;
  }
  const std::optional<udpSocketLine> line = findUdpSocket(text, socketStat.st_ino);
  if (!line) {
    error = "the socket is not listed in /proc/net/udp";
    return std::nullopt;
  }
  return line->drops;
}
