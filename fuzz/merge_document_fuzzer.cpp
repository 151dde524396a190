// Any bytes, read by --merge as one document: it returns, whatever they are
// (a document of capture-report, one cut short, nested deep, with numbers of
// any size, buckets anywhere or keys of the wrong type), and says why it
// refuses one in a single line. The same bytes read twice are taken or
// refused alike: nothing of one document stays behind for the next.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture_merge.h"

namespace {

void check(bool holds) {
  if (!holds) {
    std::abort();
  }
}

std::string merged(std::vector<char>& bytes) {
  // A stream over a copy of exactly the bytes, so that a read past them is
  // caught.
  std::FILE* const in = fmemopen(bytes.data(), bytes.size(), "r");
  check(in != nullptr);
  std::string why = mergeOneDocument(in);
  std::fclose(in);
  return why;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::vector<char> bytes(data, data + size);
  const std::string why = merged(bytes);
  check(why.find('\n') == std::string::npos);
  check(merged(bytes) == why);
  return 0;
}
