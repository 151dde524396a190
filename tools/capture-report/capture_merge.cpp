#include "capture_merge.h"

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "capture_names.h"
#include "capture_state.h"
#include "messages.h"
#include "report_json_total.h"
#include "report_text.h"

namespace {

using nlohmann::json;

// Deeper than any document capture-report writes (a bucket run is at depth
// 6): anything deeper is refused before it is built.
constexpr int kMaxDepth = 16;

// Why a merge stops: the one line that says so, without the file.
struct refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A file's characters one at a time, as the parser takes them, read a block
// at a time: a locked getc for each would be most of a merge's time.
class blockReader {
 public:
  explicit blockReader(std::FILE* in) : in_(in) {}
  // The next character, or EOF.
  int next() {
    if (at_ == got_) {
      got_ = std::fread(block_.data(), 1, block_.size(), in_);
      at_ = 0;
      if (got_ == 0)
        return EOF;
    }
    return static_cast<unsigned char>(block_[at_++]);
  }

 private:
  std::FILE* in_;
  std::array<char, 1 << 16> block_{};
  std::size_t at_ = 0;
  std::size_t got_ = 0;
};

// An input iterator over a blockReader; the default one is its end.
struct fileCharacters {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  fileCharacters() = default;
  explicit fileCharacters(blockReader& from) : reader(&from) { ++*this; }
  const char& operator*() const { return current; }
  fileCharacters& operator++() {
    const int c = reader->next();
    if (c == EOF) {
      reader = nullptr;
    } else {
      current = static_cast<char>(c);
    }
    return *this;
  }
  bool operator==(const fileCharacters& other) const { return reader == other.reader; }
  bool operator!=(const fileCharacters& other) const { return reader != other.reader; }

  blockReader* reader = nullptr;
  char current = 0;
};

bool isFingerprint(const std::string& text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The merge so far: the total, what tells each capture apart, and the
// captures as they came, to be written out once all have been read.
struct merging {
  bool writeJson = false;
  captureFigures total;
  std::size_t captures = 0;
  std::string sequence, sendTime, streams;  // how the first capture's columns were read
  std::string firstFile;                    // the document it came from
  std::set<std::string> fingerprints;
  std::set<std::pair<std::string, std::string>> identities;  // label and file
  std::FILE* kept = nullptr;                                 // the captures' JSON, a comma apart

  void add(const json& capture, const std::string& file) {
    const auto text = [&](const char* key) -> std::string {
      const auto found = capture.find(key);
      if (found == capture.end() || !found->is_string()) {
        throw refusal(std::string("a capture has no \"") + key +
                      "\": it is not a capture of a capture-report document");
      }
      return found->get<std::string>();
    };
    const auto error = capture.find("error");
    if (error != capture.end() && !error->is_null()) {
      throw refusal("capture " + ::quoted(text("file")) +
                    " could not be read when it was reported (" +
                    (error->is_string() ? error->get<std::string>() : std::string("?")) +
                    "), so there is nothing of it to merge");
    }
    const auto stateAt = capture.find("state");
    if (stateAt == capture.end()) {
      throw refusal("capture " + ::quoted(text("file")) +
                    " has no state to merge from (a document of capture-report 1.1.0 or earlier, "
                    "which write none, or not one of capture-report's)");
    }
    const std::string label = ::quoted(text("label"));
    const std::string path = ::quoted(text("file"));
    const std::string fingerprint = text("fingerprint");
    if (!isFingerprint(fingerprint)) {
      throw refusal("capture " + path + " has a fingerprint that is not 32 hexadecimal digits");
    }
    readState read;
    if (const std::string problem = stateFromJson(*stateAt, read); !problem.empty()) {
      throw refusal("capture " + path + ": " + problem);
    }
    if (captures == 0) {
      sequence = read.sequence;
      sendTime = read.sendTime;
      streams = read.streams;
      firstFile = file;
    } else if (read.sequence != sequence || read.sendTime != sendTime || read.streams != streams) {
      throw refusal("capture " + path + " was read with --sequence " + read.sequence +
                    " --send-time " + read.sendTime + " --stream " + read.streams +
                    ", and those of " + ::quoted(firstFile) + " with --sequence " + sequence +
                    " --send-time " + sendTime + " --stream " + streams +
                    ": captures read differently do not merge");
    }
    // Every empty capture has the fingerprint of no records: two dead hosts
    // are not one capture twice, and are told apart by label and file.
    if (read.figures.records != 0 && !fingerprints.insert(fingerprint).second) {
      throw refusal("capture " + path + " (label " + label +
                    ") is a capture merged already: the same records, fingerprint " + fingerprint);
    }
    if (!identities.emplace(label, path).second) {
      throw refusal("a second capture of label " + label + " and file " + path +
                    ": captures are known by the two together");
    }
    if (const std::string overflow = additionOverflows(total, read.figures); !overflow.empty()) {
      throw refusal("capture " + path + " would carry " + overflow + " past 2^64");
    }
    addCapture(total, read.figures, text("file"));
    if (writeJson) {
      const std::string dumped = capture.dump(-1, ' ', false, json::error_handler_t::replace);
      if ((captures != 0 && std::fputc(',', kept) == EOF) ||
          std::fwrite(dumped.data(), 1, dumped.size(), kept) != dumped.size()) {
        throw refusal(std::string("cannot keep the captures in a temporary file: ") +
                      std::strerror(errno));
      }
    }
    ++captures;
  }
};

// Streams one document into the merge: each capture taken as soon as it has
// been read, and dropped. Refuses what is not capture-report's.
void readDocumentFrom(std::FILE* in, const std::string& file, merging& merge) {
  std::string keyAtTop;
  bool inCaptures = false;
  std::size_t taken = 0;
  const std::size_t before = merge.captures;
  json document;
  try {
    blockReader reader(in);
    document = json::parse(
        fileCharacters(reader), fileCharacters(),
        [&](int depth, json::parse_event_t event, json& parsed) {
          using ev = json::parse_event_t;
          if ((event == ev::object_start || event == ev::array_start) && depth > kMaxDepth) {
            throw refusal("nested deeper than any capture-report document");
          }
          if (event == ev::key && depth == 1) {
            keyAtTop = parsed.get<std::string>();
          } else if (event == ev::array_start && depth == 1) {
            inCaptures = keyAtTop == "captures";
          } else if (event == ev::array_end && depth == 1) {
            inCaptures = false;
          } else if (event == ev::object_end && depth == 2 && inCaptures) {
            merge.add(parsed, file);
            ++taken;
            return false;  // taken: no need to hold it
          }
          return true;
        });
  } catch (const json::exception& error) {
    // Quoted: the parser's message shows the input's bytes.
    throw refusal("not a JSON document, or cut short: " + ::quoted(error.what()));
  }
  const auto tool = document.find("tool");
  if (!document.is_object() || tool == document.end() || *tool != "capture-report") {
    throw refusal("not a capture-report document");
  }
  const auto count = document.find("capture_count");
  if (count == document.end()) {
    throw refusal(
        "a document without captures' states (capture-report 1.1.0 and earlier write none): "
        "report the captures again with this capture-report");
  }
  if (!count->is_number_unsigned() || count->get<uint64_t>() != taken ||
      merge.captures - before != taken) {
    throw refusal("its capture_count does not match the captures it holds");
  }
}

void readDocument(const std::string& file, merging& merge) {
  std::FILE* const in = file == "-" ? stdin : std::fopen(file.c_str(), "rb");
  if (in == nullptr) {
    throw refusal(std::string("cannot read: ") + std::strerror(errno));
  }
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closed(
      in, file == "-" ? [](std::FILE*) { return 0; } : std::fclose);
  readDocumentFrom(in, file, merge);
}

}  // namespace

std::string mergeOneDocument(std::FILE* in) {
  merging merge;
  try {
    readDocumentFrom(in, "-", merge);
  } catch (const refusal& why) {
    return why.what();
  }
  return "";
}

bool mergeAvailable() {
  return true;
}

int mergeDocuments(const std::vector<std::string>& files, bool json, const reportContext& context) {
  merging merge;
  merge.writeJson = json;
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> kept(json ? std::tmpfile() : nullptr,
                                                             std::fclose);
  if (json && !kept) {
    printError("cannot make a temporary file for the captures: %s", std::strerror(errno));
    return 1;
  }
  merge.kept = kept.get();
  for (const std::string& file : files) {
    try {
      readDocument(file, merge);
    } catch (const refusal& why) {
      printError("%s: %s", shownName(file).c_str(), why.what());
      return 1;
    }
  }
  // As when the captures' CSVs are read: a capture read part-way, or with
  // malformed lines, makes the status 1, and the figures say so.
  const int status = merge.total.incomplete || merge.total.malformed != 0 ? 1 : 0;
  if (!json) {
    std::printf("== total of %zu captures\n", merge.captures);
    printReport(stdout, merge.total);
    return status;
  }
  // The document as jsonReport writes one, its keys in the same order, with
  // the captures as they came.
  const auto field = [](const char* key, const nlohmann::json& value) {
    std::string text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 3)) {
      text.replace(at, 1, "\n  ");
    }
    return "  \"" + std::string(key) + "\": " + text;
  };
  std::printf("{\n%s,\n  \"captures\": [", field("capture_count", merge.captures).c_str());
  std::rewind(merge.kept);
  char block[1 << 16];
  for (std::size_t got; (got = std::fread(block, 1, sizeof block, merge.kept)) != 0;) {
    std::fwrite(block, 1, got, stdout);
  }
  if (std::ferror(merge.kept) != 0) {
    printError("cannot read back the temporary file of the captures: %s", std::strerror(errno));
    return 1;
  }
  std::printf(
      "],\n%s,\n%s,\n%s,\n%s,\n%s\n}\n", field("command_line", context.commandLine).c_str(),
      field("generated_utc", context.generatedUtc).c_str(), field("tool", "capture-report").c_str(),
      field("total", totalJson(merge.total)).c_str(), field("version", context.version).c_str());
  return status;
}
