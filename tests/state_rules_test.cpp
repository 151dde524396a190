// The rules of a capture's state (capture_state.h, brokenStateRule): every
// state that capture-report writes holds them, whatever the capture and
// however its columns were read, and so does every total of such states; a
// state that breaks one is refused by --merge with one line that names the
// document, the capture and the rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "capture_state.h"
#include "child_process.h"
#include "receiver.h"
#include "test_files.h"

namespace {

using nlohmann::json;

constexpr uint64_t kBaseUs = 1797958162000000;

// stem, n and extension as one name, built up (GCC 12 warns wrongly of a
// text number added to a literal).
std::string numbered(const char* stem, int n, const char* extension) {
  std::string name = stem;
  name += std::to_string(n);
  name += extension;
  return name;
}

// The states of a document read back one by one, each holding every rule,
// and their total holding them as a total: what fails, with where, or "".
std::string documentBreaks(const json& document, const std::string& where) {
  captureFigures total;
  std::string sequence, sendTime;
  for (const json& capture : document["captures"]) {
    if (!capture.contains("state")) {
      continue;  // a capture that could not be read
    }
    readState read;
    const std::string file = capture["file"].get<std::string>();
    if (const std::string why = stateFromJson(capture["state"], read); !why.empty()) {
      return where + ", capture " + file + ": " + why;
    }
    sequence = read.sequence;
    sendTime = read.sendTime;
    addCapture(total, read.figures, file);
  }
  if (const std::string why = brokenStateRule(total, sequence, sendTime, true); !why.empty()) {
    return where + ", their total: " + why;
  }
  return "";
}

// A capture as random as capture-report meets them: one to three of
// loadgen's streams (or a counter's numbers), some starting near the top of
// their numbers to wrap, with losses, reordering, duplicates, strays, a jump
// far ahead that leaves later arrivals too late to tell, receive times that
// step back, and column 2 a send time in us or ns, a time hours away on some
// lines or all, or one number on every line; some captures are empty or a
// line long.
std::string randomCapture(std::mt19937_64& random) {
  const auto chance = [&](unsigned percent) { return random() % 100 < percent; };
  const unsigned shape = random() % 20;
  if (shape == 0) {
    return "";
  }
  const std::size_t lines = shape == 1 ? 1 : 2 + random() % 300;
  std::vector<uint32_t> streams(1 + random() % 3);
  std::vector<uint64_t> next(streams.size());
  for (std::size_t s = 0; s < streams.size(); ++s) {
    streams[s] = static_cast<uint32_t>(random() % 16);
    const uint64_t top = uint64_t{1} << 28;
    next[s] = chance(30) ? top - random() % 200 : random() % 1000;
  }
  const unsigned column2 = random() % 6;  // 0 to 2: us; 3: ns; 4: hours away; 5: one number
  const uint64_t constant = chance(50) ? 0 : random();
  uint64_t receive = kBaseUs + random() % 1'000'000;
  std::string text;
  for (std::size_t i = 0; i < lines; ++i) {
    const std::size_t s = random() % streams.size();
    uint64_t number = next[s];
    if (chance(8)) {
      number += 1 + random() % 5;  // a loss
    } else if (chance(6) && number >= 3) {
      number -= 1 + random() % 3;  // late, or a duplicate
    } else if (chance(1)) {
      number += 5'000'000;  // far ahead: what comes after it is too late to tell
    }
    next[s] = std::max(next[s], number + 1);
    uint64_t word = (uint64_t{streams[s]} << 28) + number;
    if (chance(3)) {
      word = random();  // a stray
    }
    receive += random() % 2000;
    if (chance(3)) {
      receive -= random() % 5000;  // the clock stepped back
    }
    const int64_t delay = static_cast<int64_t>(random() % 6000) - 500;
    uint64_t sent = receive - static_cast<uint64_t>(delay);
    if (column2 == 3) {
      sent = sent * 1000 + random() % 1000;
    } else if (column2 == 4 || (column2 == 0 && chance(2))) {
      sent = receive - 7'200'000'000 + random() % 1000;
    } else if (column2 == 5) {
      sent = constant;
    }
    text += std::to_string(word & 0xFFFFFFFFu) + "," + std::to_string(sent) + "," +
            std::to_string(receive) + "\n";
  }
  if (chance(30)) {
    text += text.substr(0, text.find('\n') + 1);  // the first line again, as a duplicate
  }
  return text;
}

// capture-report under every --sequence and --send-time, with every form of
// --sent each takes, over random captures, an empty one and one read from
// standard input whose read fails part-way: every state it writes reads
// back, and every total of them holds the rules; --merge takes each
// document. STATE_RULES_ROUNDS runs more rounds than the one (each of some
// 1,200 captures) a test run takes.
TEST(StateRules, EveryStateOfRandomCapturesInEveryModeHoldsThem) {
  tempDirectory dir;
  std::string big;  // 2.5 MB: the second read of standard input fails
  for (int i = 0; i < 100'000; ++i) {
    big += std::to_string(i) + "," + std::to_string(kBaseUs + i * 10) + "," +
           std::to_string(kBaseUs + i * 10 + i % 13 + 100) + "\n";
  }
  writeFile(dir.file("big.csv"), big);
  launchOptions failing = withFaultShim({"SHIM_STDIN_READ_FAIL=2:5"});
  failing.standardInput = dir.file("big.csv");

  const char* const rounds = std::getenv("STATE_RULES_ROUNDS");
  const int roundCount = rounds != nullptr ? std::atoi(rounds) : 1;
  std::mt19937_64 random(39);
  std::size_t states = 0;
  for (int round = 0; round < roundCount; ++round) {
    for (const char* sequence : {"automatic", "streams", "counter", "none"}) {
      const std::string mode = sequence;
      std::vector<std::vector<std::string>> sentForms = {{}};
      if (mode != "none") {
        sentForms.push_back({"--sent", std::to_string(random() % 400)});
        sentForms.push_back(
            {"--sent", std::to_string(random() % 1000) + "+" + std::to_string(random() % 400)});
      }
      if (mode != "none" && mode != "counter") {
        sentForms.push_back(
            {"--sent", std::to_string(random() % 16) + "=" + std::to_string(random() % 400)});
        sentForms.push_back({"--sent", "0=5+" + std::to_string(random() % 400), "--sent",
                             std::to_string(random() % 300)});
      }
      for (const char* sendTime : {"automatic", "us", "ns", "none"}) {
        for (const std::vector<std::string>& sent : sentForms) {
          // automatic is what either is without its option.
          std::vector<std::string> args = {"--format", "json"};
          if (mode != "automatic") {
            args.insert(args.end(), {"--sequence", sequence});
          }
          if (std::string(sendTime) != "automatic") {
            args.insert(args.end(), {"--send-time", sendTime});
          }
          args.insert(args.end(), sent.begin(), sent.end());
          std::string where = "--sequence " + mode + " --send-time " + sendTime;
          for (const std::string& s : sent)
            where += " " + s;
          for (int file = 0; file < 20; ++file) {
            const std::string name = numbered("c", file, ".csv");
            writeFile(dir.file(name), file == 0 ? "" : randomCapture(random));
            args.push_back(name);
          }
          args.push_back("-");
          const programRun made = runProgram(CAPTURE_REPORT_PATH, args, dir.path(), failing);
          ASSERT_FALSE(made.out.empty()) << where << "\n" << made.err;
          const json document = json::parse(made.out);
          states += document["captures"].size();
          const std::string broken = documentBreaks(document, where);
          if (!broken.empty()) {
            for (int file = 1; file < 20; ++file) {
              const std::string name = numbered("c", file, ".csv");
              writeFile(dir.file("kept-" + name), readFile(dir.file(name)));
            }
            FAIL() << broken << "\n(the captures are left as kept-*.csv)";
          }
          writeFile(dir.file("document.json"), made.out);
          const programRun merged =
              runProgram(CAPTURE_REPORT_PATH, {"--merge", "document.json"}, dir.path());
          EXPECT_EQ(merged.err, "") << where;
        }
      }
    }
  }
  EXPECT_GT(states, 1000u);
}

// Every document kept in the tree that is not hostile on purpose: the
// fixtures (of every state version) and the fuzz target's seeds.
TEST(StateRules, EveryDocumentKeptInTheTreeHoldsThem) {
  const std::string source = SOURCE_DIR;
  // The seeds that are refused on purpose, and why.
  const std::set<std::string> hostile = {"bucket_out_of_range", "deep_nesting", "huge_number",
                                         "truncated", "rule_broken"};
  std::size_t read = 0;
  for (const std::string folder : {"/tests/fixtures", "/fuzz/corpus/merge_document"}) {
    for (const std::string& name : filesIn(source + folder)) {
      const std::string path = source + folder + "/" + name;
      // The fixtures' documents, beside the captures and expositions they
      // were made from; every seed of the corpus.
      if (hostile.count(name) != 0 ||
          (folder == std::string("/tests/fixtures") && !name.ends_with(".json"))) {
        continue;
      }
      const json document = json::parse(readFile(path));
      EXPECT_EQ(documentBreaks(document, name), "");
      ++read;
    }
  }
  EXPECT_GE(read, 3u);
}

// A document that refuses as it stands, as --merge reads it: the line.
std::string refusal(const tempDirectory& dir, const std::vector<std::string>& documents) {
  std::vector<std::string> args = {"--merge"};
  args.insert(args.end(), documents.begin(), documents.end());
  const programRun run = runProgram(CAPTURE_REPORT_PATH, args, dir.path());
  if (run.status != 1 || !run.out.empty()) {
    return "status " + std::to_string(run.status) + ", output " + run.out;
  }
  return run.err;
}

TEST(StateRules, ABrokenRuleIsRefusedWithOneLineThatNamesIt) {
  tempDirectory dir;
  // Stream 0 with 6 and 7 lost, 3 after 4, 5 twice: the delays of its first
  // copies from 30 to 60 us.
  writeFile(dir.file("x.csv"),
            "0,1797958161999970,1797958162000000\n"
            "1,1797958162000960,1797958162001000\n"
            "2,1797958162001965,1797958162002000\n"
            "4,1797958162002950,1797958162003000\n"
            "3,1797958162003955,1797958162004000\n"
            "5,1797958162004968,1797958162005000\n"
            "5,1797958162005901,1797958162006000\n"
            "8,1797958162006940,1797958162007000\n"
            "9,1797958162007962,1797958162008000\n");
  writeFile(dir.file("empty.csv"), "");
  const auto reported = [&](const std::string& csv) {
    const programRun run =
        runProgram(CAPTURE_REPORT_PATH, {"--format", "json", "--label", "h", csv}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    return json::parse(run.out);
  };
  const json x = reported("x.csv");
  const json empty = reported("empty.csv");
  ASSERT_EQ(x["captures"][0]["state"]["delays"]["sum_of_squares"], "14318");

  using edit = std::function<void(json&)>;
  struct {
    const json& document;
    edit change;  // of the state
    std::string line;
  } const cases[] = {
      // Counts.
      {x, [](json& s) { s["sequence"]["lost"] = 5; },
       R"~(breaks the rule "sent = received + lost": sent 10, received 8, lost 5)~"},
      {x, [](json& s) { s["records"] = 16; },
       R"~(breaks the rule "received + duplicates + too_late = records": received 8, )~"
       R"~(duplicates 1, too_late 0, records 16)~"},
      {x, [](json& s) { s["sequence_mode"] = "none"; },
       R"~(breaks the rule "every sequence count is 0 under --sequence none": sent 10, )~"
       R"~(received 8, duplicates 1, too_late 0)~"},
      {x,
       [](json& s) {
         s["sequence"]["received"] = 7;
         s["sequence"]["lost"] = 3;
         s["sequence"]["duplicates"] = 2;
       },
       R"~(breaks the rule "the delays' count = received - strays (= records - strays under --sequence none)": )~"
       R"~(count 8, received 7, records 9, strays 0)~"},
      {x, [](json& s) { s["send_time_mode"] = "none"; },
       R"~(breaks the rule "the delays' count and jitter_us are 0 under --send-time none": )~"
       R"~(count 8, jitter_us 5.362070061266422)~"},
      // Loss periods.
      {x, [](json& s) { s["sequence"]["loss_periods"] = 3; },
       R"~(breaks the rule "loss_periods <= lost": loss_periods 3, lost 2)~"},
      {x, [](json& s) { s["sequence"]["longest_loss_period"] = 11; },
       R"~(breaks the rule "longest_loss_period <= sent": longest_loss_period 11, sent 10)~"},
      {x, [](json& s) { s["sequence"]["longest_loss_period"] = 3; },
       R"~(breaks the rule "longest_loss_period <= lost": longest_loss_period 3, lost 2)~"},
      {x, [](json& s) { s["sequence"]["loss_periods"] = 0; },
       R"~(breaks the rule "lost, loss_periods and longest_loss_period are 0 together": )~"
       R"~(lost 2, loss_periods 0, longest_loss_period 2)~"},
      {x, [](json& s) { s["sequence"]["longest_loss_period"] = 1; },
       R"~(breaks the rule "lost <= loss_periods * longest_loss_period": lost 2, )~"
       R"~(loss_periods 1, longest_loss_period 1)~"},
      // Reordering.
      {x, [](json& s) { s["sequence"]["reordered"] = 8; },
       R"~(breaks the rule "reordered < received, or both are 0": reordered 8, received 8)~"},
      {x, [](json& s) { s["sequence"]["largest_reordering_extent"] = 8; },
       R"~(breaks the rule "largest_reordering_extent < received, or it is 0": )~"
       R"~(largest_reordering_extent 8, received 8)~"},
      {x,
       [](json& s) {
         s["sequence"]["reordered"] = 0;
         s["sequence"]["largest_reordering_extent"] = 0;
         s["sequence"]["reordering_extent_at_least"] = true;
       },
       R"~(breaks the rule "reordering_extent_at_least only with a largest_reordering_extent )~"
       R"~(above 0": reordering_extent_at_least true, largest_reordering_extent 0)~"},
      {x, [](json& s) { s["sequence"]["reordered"] = 0; },
       R"~(breaks the rule "reordered is 0 exactly when largest_reordering_extent is": )~"
       R"~(reordered 0, largest_reordering_extent 1)~"},
      // Times.
      {empty, [](json& s) { s["last_receive_us"] = 5; },
       R"~(breaks the rule "without records, first_receive_us, last_receive_us and )~"
       R"~(receive_time_stepped_back are 0": records 0, first_receive_us 0, last_receive_us 5, )~"
       R"~(receive_time_stepped_back 0)~"},
      {x, [](json& s) { s["receive_time_stepped_back"] = 9; },
       R"~(breaks the rule "receive_time_stepped_back <= records - 1": )~"
       R"~(receive_time_stepped_back 9, records 9)~"},
      // Set aside.
      {x,
       [](json& s) {
         s["sequence"]["sent_set_aside"] = true;
         s["sequence"]["sent_from_sender"] = true;
       },
       R"~(breaks the rule "sent_set_aside only without sent_from_sender": sent_set_aside true, )~"
       R"~(sent_from_sender true)~"},
      // Delays.
      {x, [](json& s) { s["delays"]["buckets"] = "30:2,0,1,0,0,1,0,0,1,0,1 45:1 50:1 60:1"; },
       R"~(breaks the rule "the delays' buckets add up to their count": count 8, buckets_total 9)~"},
      {empty, [](json& s) { s["delays"]["max"] = 3; },
       R"~(breaks the rule "without a count, the delays' min, max, sum and sum_of_squares are )~"
       R"~(0": count 0, min 0, max 3, sum 0)~"},
      // The minimum above the lowest bucket (30), and the sum within count
      // times the extremes: only the buckets tell.
      {x, [](json& s) { s["delays"]["min"] = 31; },
       R"~(breaks the rule "the delays' min and max lie in their lowest and highest buckets": )~"
       R"~(min 31, max 60, lowest_bucket 30, highest_bucket 60)~"},
      {x, [](json& s) { s["delays"]["sum"] = "481"; },
       R"~(breaks the rule "count * min <= sum <= count * max": count 8, min 30, max 60, )~"
       R"~(sum 481)~"},
      {x, [](json& s) { s["delays"]["sum_of_squares"] = "13612"; },  // 8 * 13612 < 330^2
       R"~(breaks the rule "count * sum_of_squares >= sum^2": count 8, sum 330, )~"
       R"~(sum_of_squares 13612)~"},
      {x, [](json& s) { s["delays"]["sum_of_squares"] = "28801"; },  // 8 * 60^2 = 28800
       R"~(breaks the rule "sum_of_squares <= count * max(min^2, max^2)": )~"
       R"~(sum_of_squares 28801, count 8, min 30, max 60)~"},
      {x, [](json& s) { s["jitter_us"] = 30.5; },
       R"~(breaks the rule "jitter_us <= max - min": jitter_us 30.5, min 30, max 60)~"},
      {empty,
       [](json& s) {
         s["delay_left_out"] = false;
         s["delay_left_out_reason"] = "none";
       },
       R"~(breaks the rule "delays not left out have records and a count above 0": )~"
       R"~(delay_left_out false, records 0, count 0)~"},
      // What is read before any rule is weighed.
      {x, [](json& s) { s["delays"]["buckets"] = "30:1,x"; },
       R"~(: a count of "buckets" is not a whole number of 64 bits)~"},
      {x, [](json& s) { s["sequence_mode"] = "loadgen"; },
       R"~(: "sequence_mode" is not one of automatic, streams, counter or none)~"},
      {x, [](json& s) { s["delays"] = 5; }, R"~(: "delays" is not an object)~"},
      {x, [](json& s) { s.erase("records"); }, R"~(: there is no "records")~"},
  };
  int n = 0;
  for (const auto& c : cases) {
    json changed = c.document;
    json& state = changed["captures"][0]["state"];
    c.change(state);
    const std::string name = numbered("r", ++n, ".json");
    writeFile(dir.file(name), changed.dump(2));
    const std::string file = changed["captures"][0]["file"].get<std::string>();
    EXPECT_EQ(refusal(dir, {name}), "capture-report: \"" + name + "\": capture \"" + file +
                                        "\": its state" + (c.line.front() == ':' ? "" : " ") +
                                        c.line + "\n");
  }
}

// A state that adds up, of a capture of one record whose sender's count
// (2^64 - 3) left 2^64 - 4 of its datagrams lost in one period: merged with
// a capture of three, the total's sent would wrap past 2^64 (and lost), and
// is refused, naming the capture that would carry it there.
TEST(StateRules, ACountThatAddingWouldWrapIsRefused) {
  tempDirectory dir;
  writeFile(dir.file("three.csv"),
            "0,1797958162000000,1797958162000010\n"
            "1,1797958162001000,1797958162001010\n"
            "2,1797958162002000,1797958162002010\n");
  writeFile(dir.file("one.csv"), "0,1797958162000000,1797958162000010\n");
  for (const char* csv : {"three.csv", "one.csv"}) {
    const programRun run =
        runProgram(CAPTURE_REPORT_PATH, {"--format", "json", "--label", csv, csv}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    json document = json::parse(run.out);
    if (std::string(csv) == "one.csv") {
      json& sequence = document["captures"][0]["state"]["sequence"];
      sequence["sent"] = UINT64_MAX - 2;
      sequence["lost"] = UINT64_MAX - 3;
      sequence["loss_periods"] = 1;
      sequence["longest_loss_period"] = UINT64_MAX - 3;
    }
    writeFile(dir.file(std::string(csv) + ".json"), document.dump());
  }
  // The one alone merges: it adds up.
  const programRun alone = runProgram(CAPTURE_REPORT_PATH, {"--merge", "one.csv.json"}, dir.path());
  EXPECT_EQ(alone.err, "");
  EXPECT_EQ(alone.status, 0);
  EXPECT_EQ(refusal(dir, {"one.csv.json", "three.csv.json"}),
            "capture-report: \"three.csv.json\": capture \"three.csv\" would carry \"sent\" of "
            "the total past 2^64\n");
}

}  // namespace
