// How much more memory the process can take before the kernel's OOM killer
// would end it, the way Linux tells it: MemAvailable in /proc/meminfo, and the
// limit less the usage of the process's memory cgroup (v2 memory.max and
// memory.current, v1 memory.limit_in_bytes and memory.usage_in_bytes). Read by
// the store each time it makes more of its range writable, never per datagram.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct memoryHeadroom {
  std::optional<uint64_t> bytes;  // nothing: no source sets a limit
  const char* source = "";        // the file of the smallest figure, for the message
};

// MemAvailable of a /proc/meminfo text, in bytes.
std::optional<uint64_t> parseMemAvailable(std::string_view meminfo);

struct memoryCgroup {
  bool v1 = false;
  std::string path;  // from the hierarchy's root, "/" for the root itself
};

// The memory cgroup of a /proc/self/cgroup text: the v1 line whose controllers
// include "memory", else the v2 line "0::<path>".
std::optional<memoryCgroup> findMemoryCgroup(std::string_view procSelfCgroup);

// A limit or usage file's number; nothing for "max" and for limits so large
// that they mean none (v1 writes its "no limit" as nearly 2^63).
std::optional<uint64_t> parseCgroupBytes(std::string_view text);

// The smallest headroom that any source gives now: MemAvailable, and limit
// less usage (0 when the usage is above the limit) for the cgroup and each of
// its ancestors, since a limit set higher up binds as well. A missing or
// unreadable file means that its source sets no limit. root, prepended to
// every path ("/proc/meminfo", "/sys/fs/cgroup/..."), is for the tests.
memoryHeadroom readMemoryHeadroom(const std::string& root = "");
