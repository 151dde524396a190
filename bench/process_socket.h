// The UDP socket that another process holds, as the kernel lists it: how the
// tests and the benchmarks watch the receiver from outside.
#pragma once

#include <sys/types.h>

#include <optional>

#include "socket_drops.h"

// The bound UDP socket of process pid (port, receive queue, drops), or nothing
// while it has none. Sockets that the caller holds too are passed over: until
// it calls exec, a child still has its parent's.
std::optional<udpSocketLine> processUdpSocket(pid_t pid);
