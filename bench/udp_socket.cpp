// Prints the bound UDP socket of a process as "<port> <receive queue bytes>
// <drops>", so that bench/run reads the kernel's figures through the
// receiver's own parser of /proc/net/udp.
//
//   udp-socket <pid>        exits 1 while the process has no bound socket
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "process_socket.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: udp-socket <pid>\n", stderr);
    return 2;
  }
  const std::optional<udpSocketLine> socket =
      processUdpSocket(static_cast<pid_t>(std::strtol(argv[1], nullptr, 10)));
  if (!socket) {
    return 1;
  }
  std::printf("%" PRIu32 " %" PRIu64 " %" PRIu64 "\n", socket->localPort, socket->rxQueueBytes,
              socket->drops);
  return 0;
}
