// The interrupt that ends capturing, as the receive loop sees it: the flag
// the SIGINT handler sets (csv_export.h installs it), and what a receive that
// it ended returns.
#pragma once

#include <sys/types.h>

#include <csignal>

// The number of the signal that ended capturing; 0 while capturing goes on.
extern volatile std::sig_atomic_t interruptSignal;

// Whether a receive that returned `received` was ended by the interrupt. On the
// socket that signalHandler shut down a receive returns 0, which otherwise means
// an empty datagram: it is the interrupt only once interruptSignal says so. A
// receive never fails with EINTR: SA_RESTART restarts it (the socket has no
// receive time-out, which would cancel that), and SIGINT is the one signal
// with a handler.
inline bool receiveEndedByInterrupt(ssize_t received) {
  return interruptSignal != 0 && received == 0;
}
