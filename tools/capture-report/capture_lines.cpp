/*
 * Picks the line reader, by the CPU or by a forced name, and passes each call for records to it.
 * The CPU is asked only while choosing: readRecords runs the path it is given without another
 * check, so that path must be one that cpuRunsLinePath accepts.
 */
#include "capture_lines.h"

#include "messages.h"

namespace {

const char* readRecordsScalar(const char* p, const char* end, csvFields* out, std::size_t capacity,
                              std::size_t& count) {
  count = 0;
  // The capacity is tested before parsing, so nothing is written past out. p moves on only after a
  // line is taken, so at a refused line it still points to that line's start, where splitBlock
  // takes over.
  for (const char* next; count < capacity && (next = parseCsvLineAt(p, end, out[count])) != nullptr;
       p = next) {
    ++count;
  }
  return p;
}

}  // namespace

const char* linePathName(linePath path) {
  switch (path) {
    case linePath::scalar:
      return "scalar";
    case linePath::avx2:
      return "avx2";
  }
  return "";
}

bool cpuRunsLinePath(linePath path) {
  switch (path) {
    case linePath::scalar:
      return true;
    case linePath::avx2:
      // The AVX2 path also counts on BMI1 and BMI2, which every CPU with
      // AVX2 so far has, but which a virtual machine may hide.
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
             __builtin_cpu_supports("bmi2");
  }
  return false;
}

linePath fastestLinePath() {
  return cpuRunsLinePath(linePath::avx2) ? linePath::avx2 : linePath::scalar;
}

std::optional<linePath> chooseLinePath(const char* forced, std::string& error) {
  if (forced == nullptr) {
    return fastestLinePath();
  }
  std::string names;
  for (const linePath path : kLinePaths) {
    // Compared as text; two char pointers would compare addresses.
    if (forced == std::string_view(linePathName(path))) {
      if (!cpuRunsLinePath(path)) {
        error = std::string(kLinePathVariable) + " is " + quoted(forced) +
                ", a line reader that this CPU cannot run (it lacks its instructions)";
        return std::nullopt;
      }
      return path;
    }
    // Gathered while searching, so the list is whole just when no name matched: "scalar or avx2".
    names += names.empty() ? "" : " or ";
    names += linePathName(path);
  }
  error = std::string(kLinePathVariable) + " is " + quoted(forced) + ": expected " + names;
  return std::nullopt;
}

const char* readRecords(linePath path, const char* p, const char* end, csvFields* out,
                        std::size_t capacity, std::size_t& count) {
  if (path == linePath::avx2) {
    return readRecordsAvx2(p, end, out, capacity, count);
  }
  return readRecordsScalar(p, end, out, capacity, count);
}
