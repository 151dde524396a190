#include "udp_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "child_process.h"

int boundLoopbackSocket(uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  // Port 0 in the zeroed address lets the system choose; getsockname then writes the chosen port
  // back into local.
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    throw std::runtime_error(std::string("loopback socket: ") + std::strerror(errno));
  }
  port = ntohs(local.sin_port);
  return fd;
}

uint16_t freeLoopbackTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = fd >= 0 &&
                     bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  const int error = errno;
  if (fd >= 0) {
    close(fd);
  }
  if (!bound) {
    throw std::runtime_error(std::string("no free TCP port on 127.0.0.1: ") + std::strerror(error));
  }
  return ntohs(address.sin_port);
}

udpSender::udpSender() : fd_(boundLoopbackSocket(ownPort_)) {}

udpSender::~udpSender() {
  close(fd_);
}

bool udpSender::send(uint16_t port, const std::vector<uint8_t>& datagram) const {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  const ssize_t sent = sendto(fd_, datagram.data(), datagram.size(), 0,
                              reinterpret_cast<const sockaddr*>(&to), sizeof to);
  // The signed comparison keeps sendto's -1 a failure, while an empty datagram succeeds with 0.
  return sent == static_cast<ssize_t>(datagram.size());
}

bool udpSender::deliver(uint16_t port, const datagramList& datagrams) const {
  // Loopback datagrams wait in the sending CPU's backlog, which the kernel
  // works off in order. Pinned to one CPU, a marker sent to our own socket
  // after the datagrams arrives only once they have all been handed on.
  cpu_set_t saved;
  sched_getaffinity(0, sizeof saved, &saved);
  cpu_set_t here;
  CPU_ZERO(&here);
  CPU_SET(sched_getcpu(), &here);
  sched_setaffinity(0, sizeof here, &here);
  bool ok = true;
  for (const std::vector<uint8_t>& datagram : datagrams) {
    // send stands before && so that one failure does not keep later datagrams from going out.
    ok = send(port, datagram) && ok;
  }
  const std::vector<uint8_t> marker = {'m'};
  ok = send(ownPort_, marker) && ok;
  // The old mask returns before the wait, since only the sending order needs one CPU.
  sched_setaffinity(0, sizeof saved, &saved);
  pollfd ready = {fd_, POLLIN, 0};
  char buffer[16];
  const int patience = static_cast<int>(kPatience.count());
  // A timeout makes poll return 0, so recv is not left blocking.
  return ok && poll(&ready, 1, patience) == 1 && recv(fd_, buffer, sizeof buffer, 0) == 1;
}

payloadStruct storedImage(std::vector<uint8_t> datagram) {
  // Cuts or pads to exactly the bytes memcpy reads.
  datagram.resize(kPayloadSize, 0);
  payloadStruct image;
  std::memcpy(&image, datagram.data(), kPayloadSize);
  convertByteOrder(image);
  return image;
}
