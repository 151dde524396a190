// capture-report --merge: documents reported apart, merged in any order and
// nesting, give the figures of every capture read together; what cannot
// merge is refused with one line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child_process.h"
#include "receiver.h"
#include "test_files.h"

namespace {

using nlohmann::json;

// Writes rows back as three comma-separated columns without a header line, so captures edited in
// memory can be saved as files capture-report reads. No rows give an empty string.
std::string csvText(const std::vector<csvFields>& rows) {
  std::string text;
  for (const csvFields& row : rows) {
    text += std::to_string(row.loggedWord) + "," + std::to_string(row.loggedValue) + "," +
            std::to_string(row.receiveTimeUs) + "\n";
  }
  return text;
}

// The total's section of a text report: from its "== total" line on.
std::string totalSection(const std::string& report) {
  // A report without the marker comes back whole behind "<no total in>", so a comparison with it
  // fails and the failure message shows what was printed instead.
  const std::size_t at = report.find("== total of ");
  return at == std::string::npos ? "<no total in>\n" + report : report.substr(at);
}

// GoogleTest builds a new fixture for each test, so the capture is recorded again each time and
// its row count can differ between runs. The tests built on it therefore compare one report with
// another instead of with fixed figures.
class Merge : public ReceiverTest {
 protected:
  // A real capture of two loadgen streams, and captures made from it with
  // column 2 edited: loss, reordering and duplicates with delays below 0;
  // delays past the histogram's exact bound; an empty capture; and a capture
  // whose read fails part-way (read from standard input with the fault shim).
  void SetUp() override {
    start("fleet");
    // A fatal assertion inside a helper returns only from that helper. This check ends SetUp as
    // well, so no stream is sent to a receiver that did not start.
    ASSERT_FALSE(HasFatalFailure());
    for (const char* stream : {"1", "2"}) {
      const programRun sent = runProgram(LOADGEN_PATH, {"127.0.0.1", std::to_string(port), "-c",
                                                        "3000", "-r", "20k", "--stream", stream});
      ASSERT_EQ(sent.status, 0) << sent.err;
    }
    // The queue has to drain before the interrupt, or datagrams already sent could be missing from
    // the exported capture.
    ASSERT_TRUE(waitForEmptyQueue(server));
    interruptAndExpectExport();
    const std::vector<csvFields> real = csv("fleet");
    // The edits below work by row index, with periods of up to 900 rows. More than 1000 rows let
    // each of them occur, so the edited capture really has loss, duplicates, swaps and negative
    // delays.
    ASSERT_GT(real.size(), 1000u);  // what the kernel did not drop on a busy machine
    files = {dir.file("serverfleet.csv")};

    std::vector<csvFields> edited;
    for (std::size_t i = 0; i < real.size(); ++i) {
      csvFields row = real[i];
      // The delay, receive time less column 2, becomes (i * 37) % 900 - 500, which lies between
      // -500 and 399 us. Row 0 gets -500, row 13 gets 481 - 500 = -19 and row 14 gets 518 - 500 =
      // 18.
      row.loggedValue = row.receiveTimeUs + 500 - (i * 37) % 900;  // some delays below 0
      // Rows 7, 57, 107 and so on are dropped. The duplicated rows 3, 203, 403 leave remainder 3
      // when divided by 50, so no row is meant to be both lost and doubled.
      if (i % 50 == 7)
        continue;  // lost
      edited.push_back(row);
      if (i % 200 == 3)
        edited.push_back(row);  // a duplicate
    }
    // The index counts positions in the edited list, after drops and duplicates: row 3 is there
    // twice and row 7 is gone, so position 10 holds row 10 and is swapped with row 11. Whole rows
    // move, receive times included. The bound i + 1 < size keeps the partner inside the vector.
    for (std::size_t i = 10; i + 1 < edited.size(); i += 97)
      std::swap(edited[i], edited[i + 1]);
    writeFile(dir.file("edited.csv"), csvText(edited));
    files.push_back(dir.file("edited.csv"));

    std::vector<csvFields> far = real;
    for (std::size_t i = 0; i < far.size(); ++i) {
      // Delays become 2,000,000 + (i * 7919) % 1,500,000 us, so they run from 2,000,000 for row 0
      // to at most 3,499,999; row 1 gets 2,007,919.
      far[i].loggedValue = far[i].receiveTimeUs - 2'000'000 - (i * 7919) % 1'500'000;
    }
    writeFile(dir.file("far.csv"), csvText(far));
    files.push_back(dir.file("far.csv"));
    // The order of files matters from here on, as the tests pick captures by index: 0 as recorded,
    // 1 edited, 2 far, 3 empty.
    writeFile(dir.file("empty.csv"), "");
    files.push_back(dir.file("empty.csv"));

    // Sequence numbers have no gaps, sends are 10 us apart and delays are 100 + i % 13, so 100 to
    // 112 us. When i % 13 wraps, the receive time steps back: i = 12 is received at offset 232 and
    // i = 13 at 230.
    std::string big;  // 2.5 MB: the second read of standard input fails
    for (int i = 0; i < 100'000; ++i) {
      big += std::to_string(i) + "," + std::to_string(1797958162000000 + i * 10) + "," +
             std::to_string(1797958162000100 + i * 10 + i % 13) + "\n";
    }
    // This file is not added to files, because it is meant to be read as "-" through standard
    // input, where the fault applies.
    writeFile(dir.file("big.csv"), big);
  }

  // capture-report with these arguments; "-" reads big.csv with its second
  // read failing.
  programRun report(const std::vector<std::string>& args) {
    // The shim and the standard input are set for every run, whether or not "-" is among the
    // arguments. The working directory is the temporary one, so a bare name such as "same.csv"
    // resolves there and is reported in that short form.
    launchOptions options = withFaultShim({"SHIM_STDIN_READ_FAIL=2:5"});
    options.standardInput = dir.file("big.csv");
    return runProgram(CAPTURE_REPORT_PATH, args, dir.path(), options);
  }

  // A document of these captures, under a label, written to name.
  std::string document(const std::string& name, const std::string& label,
                       const std::vector<std::string>& captures) {
    std::vector<std::string> args = {"--format", "json", "--label", label};
    args.insert(args.end(), captures.begin(), captures.end());
    const programRun made = report(args);
    // Only the output is checked, not the exit status: a document that includes "-" holds an
    // incomplete capture, and such a report is still needed as merge input. EXPECT is used because
    // ASSERT macros cannot return from a function that has a result.
    EXPECT_FALSE(made.out.empty()) << made.err;
    writeFile(dir.file(name), made.out);
    return dir.file(name);
  }

  std::vector<std::string> files;  // the CSVs, "-" apart
};

// The reference is one run that reads the CSVs directly. Each way of merging documents of the same
// captures must give an equal total, both as JSON and as text.
TEST_F(Merge, InAnyOrderAndNestingItGivesTheCapturesReadTogether) {
  // Three hosts' documents: groups of one and two captures, and one more of
  // the empty capture alone.
  const std::string a = document("a.json", "host-a", {files[2]});
  const std::string b = document("b.json", "host-b", {files[0], "-"});
  const std::string c = document("c.json", "host-c", {files[1]});
  const std::string e = document("e.json", "host-e", {files[3]});
  // Writes a merge's own output as a document, so that it can be an input of a further merge. The
  // status is left unchecked, since merges containing b.json carry the incomplete capture.
  const auto merged = [&](const std::vector<std::string>& documents, const std::string& name) {
    std::vector<std::string> args = {"--merge", "--format", "json"};
    args.insert(args.end(), documents.begin(), documents.end());
    writeFile(dir.file(name), report(args).out);
    return dir.file(name);
  };
  const std::string ab = merged({a, b}, "ab.json");
  const std::string ca = merged({c, a}, "ca.json");
  struct {
    // These are in the order b, c, a, while the ways list the documents in other orders, so a
    // total that depended on reading order would show up as a difference.
    std::vector<std::string> csvs;  // read together
    std::vector<std::vector<std::string>> ways;
  } const sets[] = {
      {{files[0], "-", files[1], files[2]},
       {{a, b, c}, {c, b, a}, {b, c, a}, {ab, c}, {c, ab}, {ca, b}, {merged({b, ca}, "bca.json")}}},
      // An empty capture has no delays, so neither has the total.
      {{files[0], "-", files[1], files[2], files[3]},
       {{e, ab, c}, {merged({c, e}, "ce.json"), ab}}},
  };
  for (const auto& set : sets) {
    const programRun togetherText = report(set.csvs);
    std::vector<std::string> jsonArgs = {"--format", "json"};
    jsonArgs.insert(jsonArgs.end(), set.csvs.begin(), set.csvs.end());
    const json together = json::parse(report(jsonArgs).out);
    const json& total = together["total"];
    // Shows that the read fault took effect. Without it the merges would agree on complete
    // captures and leave the incomplete case untested.
    ASSERT_EQ(total["incomplete"], "a capture could not be read to its end");
    // Only the set of four has delays in its total; the empty capture takes them away from the set
    // of five, where there is no min or max to look up. The assertions make sure the awkward data
    // reached the reference, so equality below is not reached on trivial figures.
    if (set.csvs.size() == 4) {
      ASSERT_LT(total["delay_us"]["min"].get<int64_t>(), 0);
      ASSERT_GT(total["delay_us"]["max"].get<int64_t>(), 2'000'000);
      ASSERT_GT(total["sequence"]["duplicates"].get<uint64_t>(), 0u);
      ASSERT_GT(total["sequence"]["reordered"].get<uint64_t>(), 0u);
    }
    for (const auto& way : set.ways) {
      std::string shown;
      for (const std::string& name : way)
        shown += name.substr(name.rfind('/') + 1) + " ";
      std::vector<std::string> args = {"--merge", "--format", "json"};
      args.insert(args.end(), way.begin(), way.end());
      const programRun run = report(args);
      EXPECT_EQ(run.status, 1) << shown << run.err;  // one capture is incomplete, as read together
      const json doc = json::parse(run.out);
      // Nested merges must count the original captures, not the documents given: {ab, c} is two
      // documents but four captures.
      EXPECT_EQ(doc["capture_count"], set.csvs.size()) << shown;
      EXPECT_EQ(doc["captures"].size(), set.csvs.size()) << shown;
      // The whole total object is compared, including the "incomplete" text. On failure,
      // json::diff prints just the members that differ, as a JSON patch.
      EXPECT_EQ(doc["total"], total) << shown << "\n" << json::diff(total, doc["total"]);
      // Removes "--format" and "json" at positions 1 and 2, leaving "--merge" and the documents.
      args.erase(args.begin() + 1, args.begin() + 3);  // the text report
      // The merge's entire text output must equal the reference from its "== total" line on, so a
      // merge prints no sections for single captures.
      EXPECT_EQ(report(args).out, totalSection(togetherText.out)) << shown;
    }
  }
}

// Each case gives input that differs from a mergeable one in a chosen respect, and expects exit
// status 1, nothing on standard output and a single line on standard error with the right reason.
TEST_F(Merge, WhatCannotMergeIsRefusedWithOneLine) {
  const std::string good = document("good.json", "host-a", {files[0]});
  const std::string other = document("other.json", "host-b", {files[1]});
  json doc = json::parse(readFile(good));
  // Edits a copy, so doc stays as reported and changes do not pile up from case to case. All
  // variants are written while the table below is built, before the first run, so each needs a
  // file name of its own.
  const auto variant = [&](const std::string& name, const std::function<void(json&)>& edit) {
    json changed = doc;
    edit(changed);
    writeFile(dir.file(name), changed.dump());
    return dir.file(name);
  };
  // Read with other settings.
  const programRun counter =
      report({"--format", "json", "--sequence", "counter", "--label", "host-c", files[1]});
  // This comes from another capture and label than good.json, so a refusal can only be about the
  // sequence setting and not about a repeated capture.
  writeFile(dir.file("counter.json"), counter.out);
  // The same records under another label, and another capture under the same
  // label and path.
  writeFile(dir.file("copy.json"), [&] {
    json copy = doc;
    copy["captures"][0]["label"] = "host-z";
    return copy.dump();
  }());
  writeFile(dir.file("same.csv"), "0,1797958162000000,1797958162000010\n");
  // The report has to run before same.csv is overwritten. The two documents then share label and
  // file name but differ in content: a delay of 10 us in the first and 20 us in the second.
  writeFile(dir.file("same1.json"), report({"--format", "json", "--label", "h", "same.csv"}).out);
  writeFile(dir.file("same.csv"), "0,1797958162000000,1797958162000020\n");
  writeFile(dir.file("same2.json"), report({"--format", "json", "--label", "h", "same.csv"}).out);
  // The brackets balance, so this is well-formed JSON and is refused for its depth alone.
  writeFile(dir.file("deep.json"), std::string(100'000, '[') + std::string(100'000, ']'));
  writeFile(dir.file("cut.json"), readFile(good).substr(0, readFile(good).size() / 2));
  writeFile(dir.file("other-tool.json"), R"({"tool": "something else", "captures": []})");

  struct {
    std::vector<std::string> args;
    std::string file;    // the document the line names
    std::string reason;  // a piece of the line
  } const cases[] = {
      {{good, variant("old.json",
                      [](json& d) {
                        // Both the count and the state go, and the expected line is the one about
                        // the state. The next case removes the count alone and gets a different
                        // message.
                        d.erase("capture_count");
                        d["captures"][0].erase("state");
                      })},
       "old.json",
       "has no state to merge from (a document of capture-report 1.1.0 or earlier, which write "
       "none"},
      {{variant("nocount.json", [](json& d) { d.erase("capture_count"); })},
       "nocount.json",
       "a document without captures' states (capture-report 1.1.0 and earlier write none)"},
      {{good, dir.file("counter.json")}, "counter.json", "captures read differently do not merge"},
      {{good, dir.file("copy.json")}, "copy.json", "is a capture merged already"},
      {{dir.file("same1.json"), dir.file("same2.json")},
       "same2.json",
       "a second capture of label \"h\" and file \"same.csv\""},
      {{dir.file("deep.json")}, "deep.json", "nested deeper"},
      {{dir.file("cut.json")}, "cut.json", "not a JSON document, or cut short"},
      {{dir.file("other-tool.json")}, "other-tool.json", "not a capture-report document"},
      {{variant("huge.json", [](json& d) { d["captures"][0]["state"]["records"] = 1e30; })},
       "huge.json",
       "\"records\" is not a whole number"},
      // A state that adds up, of 2^64 - 4 records, every one received with
      // a delay of 20 us.
      {{variant("full.json",
                [](json& d) {
                  json& state = d["captures"][0]["state"];
                  // This is 2^64 - 4, so the state is valid by itself and just four more records
                  // overflow the total. The line therefore names other.json, the document whose
                  // records no longer fit.
                  const uint64_t n = UINT64_MAX - 3;
                  state["records"] = n;
                  state["receive_time_stepped_back"] = 0;
                  // With these at zero, sent and received can both equal n and the state stays
                  // consistent; leftover losses or duplicates would get it refused for another
                  // reason.
                  for (const char* key :
                       {"lost", "loss_periods", "longest_loss_period", "reordered",
                        "largest_reordering_extent", "duplicates", "too_late"}) {
                    state["sequence"][key] = 0;
                  }
                  state["sequence"]["sent"] = n;
                  state["sequence"]["received"] = n;
                  state["jitter_us"] = 0;
                  // The sums follow from n: 20 * n = 368934881474191032240 and 400 * n =
                  // 7378697629483820644800. Both are past 64 bits, so they are held as decimal
                  // strings, which a JSON number could not replace without losing digits. The
                  // single bucket holds all n records at 20 us.
                  state["delays"] = {{"count", n},
                                     {"min", 20},
                                     {"max", 20},
                                     {"sum", "368934881474191032240"},
                                     {"sum_of_squares", "7378697629483820644800"},
                                     {"buckets", "20:" + std::to_string(n)}};
                }),
        other},
       "other.json",
       "\"records\" of the total past 2^64"},
      {{variant("bucket.json",
                [](json& d) { d["captures"][0]["state"]["delays"]["buckets"] = "2000000000:1"; })},
       "bucket.json",
       "outside the histogram"},
      {{variant("sum.json", [](json& d) { d["captures"][0]["state"]["delays"]["sum"] = "1e5"; })},
       "sum.json",
       "\"sum\" is not a decimal integer"},
      {{variant("sums.json",
                [](json& d) { d["captures"][0]["state"]["delays"]["sum"] = "99999999999999999"; })},
       "sums.json",
       "breaks the rule \"count * min <= sum <= count * max\""},
      {{variant("version.json", [](json& d) { d["captures"][0]["state"]["version"] = 4; })},
       "version.json",
       "its state is of version 4, newer than this capture-report reads (1 to 3)"},
      {{variant("version0.json", [](json& d) { d["captures"][0]["state"]["version"] = 0; })},
       "version0.json",
       "its state is of version 0, which no capture-report writes"},
      {{variant("reason.json",
                [](json& d) { d["captures"][0]["state"]["delay_left_out_reason"] = "far"; })},
       "reason.json",
       "\"delay_left_out_reason\" is not one of"},
      {{variant(
           "disagree.json",
           [](json& d) { d["captures"][0]["state"]["delay_left_out_reason"] = "no_first_copy"; })},
       "disagree.json",
       "\"delay_left_out_reason\" and \"delay_left_out\" disagree"},
      {{good, variant("error.json",
                      [](json& d) {
                        // The state copied from good.json is still there, so it is the error entry
                        // that gets the document refused.
                        d["captures"][0]["error"] = "No such file or directory";
                        d["captures"][0]["file"] = "gone.csv";
                      })},
       "error.json",
       "could not be read when it was reported"},
      {{"--merge", "--sent", "5", good}, "", "--sent belongs where each capture is read"},
      {{"--merge", "--interval", "1", good}, "", "a merge has no timeline"},
      {{"--merge", "--format", "csv", good}, "", "a merge has no timeline"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // Cases about options spell out "--merge" themselves; the others start with a document and get
    // it here.
    if (args[0] != "--merge")
      args.insert(args.begin(), "--merge");
    const programRun run = report(args);
    EXPECT_EQ(run.status, 1) << c.reason;
    EXPECT_EQ(run.out, "") << c.reason;
    const std::vector<std::string> lines = splitLines(run.err);
    // Fatal, because the checks below index lines[0].
    ASSERT_EQ(lines.size(), 1u) << c.reason << "\n" << run.err;
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
    // An empty file name marks a refusal of the arguments, where no document is to blame.
    // Otherwise rfind with position 0 tests that the line starts with the program's name and the
    // document's path as it was given.
    if (!c.file.empty()) {
      EXPECT_EQ(lines[0].rfind("capture-report: \"" + dir.file(c.file) + "\": ", 0), 0u)
          << lines[0];
    }
  }
  // The counterpart of the refusals: the unedited documents merge with status 0.
  EXPECT_EQ(report({"--merge", good, other}).status, 0);
  // Read with different counts, captures merge: their counts add.
  const programRun counted =
      report({"--format", "json", "--label", "host-s", "--sent", "2=4000", files[1]});
  writeFile(dir.file("counted.json"), counted.out);
  const programRun both = report({"--merge", "--format", "json", good, dir.file("counted.json")});
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(json::parse(both.out)["total"]["sequence"]["sent"],
            json::parse(readFile(good))["total"]["sequence"]["sent"].get<uint64_t>() +
                json::parse(counted.out)["total"]["sequence"]["sent"].get<uint64_t>());
}

TEST_F(Merge, TheFleetRecipeAsWritten) {
  const std::vector<std::string> recipe =
      fencedLines(std::string(SOURCE_DIR) + "/doc/fleet.md", "sh");
  // The recipe is run by index below, block 0 on each host and block 1 where the documents are
  // gathered, so a change in the number of sh blocks has to stop the test here.
  ASSERT_EQ(recipe.size(), 2u);
  // capture-report on the PATH, as it is installed.
  const std::string path = searchPathWith(CAPTURE_REPORT_PATH);
  const std::string gathered = dir.file("gathered");
  ASSERT_EQ(mkdir(gathered.c_str(), 0700), 0);
  const char* hosts[] = {"rack1-host07", "rack2-host01", "edge"};
  // Takes the first three captures, which are all read to their end, so every step can be expected
  // to exit with 0.
  for (std::size_t h = 0; h < 3; ++h) {
    const std::string host = dir.file(hosts[h]);
    ASSERT_EQ(mkdir(host.c_str(), 0700), 0);
    // Every host uses the same file name, so only the HOST label tells the captures apart in the
    // merge.
    writeFile(host + "/capture.csv", readFile(files[h]));
    launchOptions options;
    options.environment = {path, std::string("HOST=") + hosts[h]};
    const programRun reported = runProgram("/bin/sh", {"-c", recipe[0]}, host, options);
    ASSERT_EQ(reported.status, 0) << reported.err;
    // Stands for copying each host's document to one place. The recipe must have named it after
    // HOST, as in edge.json.
    writeFile(gathered + "/" + hosts[h] + ".json", readFile(host + "/" + hosts[h] + ".json"));
  }
  launchOptions options;
  options.environment = {path};
  const programRun merged = runProgram("/bin/sh", {"-c", recipe[1]}, gathered, options);
  EXPECT_EQ(merged.status, 0) << merged.err;
  const programRun together = runProgram(CAPTURE_REPORT_PATH, {files[0], files[1], files[2]});
  // The reference reads the CSVs under other names and without labels, so the total section must
  // not depend on either.
  EXPECT_EQ(merged.out, totalSection(together.out));
}

// A document of the state's first version, kept as that version wrote it,
// merges with today's: what version 1 lacks is left out of the total, said
// and counted, and never refused.
TEST(MergeVersions, ADocumentOfVersion1MergesWithTodaysAndSaysWhatItLacks) {
  const std::string fixtures = std::string(SOURCE_DIR) + "/tests/fixtures";
  tempDirectory dir;
  // Sequence number 2 is missing, and the delays are 30, 40 and 20 us.
  writeFile(dir.file("live.csv"),
            "0,1797958162000000,1797958162000030\n"
            "1,1797958162001000,1797958162001040\n"
            "3,1797958162002000,1797958162002020\n");
  const programRun today = runProgram(
      CAPTURE_REPORT_PATH, {"--format", "json", "--label", "today", "live.csv"}, dir.path());
  ASSERT_EQ(today.status, 0) << today.err;
  writeFile(dir.file("today.json"), today.out);
  const programRun merged = runProgram(
      CAPTURE_REPORT_PATH,
      {"--merge", "--format", "json", fixtures + "/state-v1.json", dir.file("today.json")});
  ASSERT_EQ(merged.status, 0) << merged.err;
  const json total = json::parse(merged.out)["total"];
  // The last 3 are the records of live.csv; the rest come from the fixture.
  EXPECT_EQ(total["records"], 297 + 50 + 3);
  // The empty capture of version 1 does not say what its sender sent.
  EXPECT_EQ(total["sequence"], nullptr);
  EXPECT_EQ(total["sequence_left_out"],
            "not every capture has them: 1 empty capture comes from documents of state version "
            "1, which lack what their senders sent (report them again, with --sent)");
  // far.csv's column 2 is no send time: the others' delays stand, and it is named.
  EXPECT_EQ(total["delay_left_out"], nullptr);
  // Both limits are set by live.csv, by its second and third records, so the fixture's counted
  // delays must lie within 20 to 40 us.
  EXPECT_EQ(total["delay_us"]["max"], 40);
  EXPECT_EQ(total["delay_us"]["min"], 20);
  EXPECT_EQ(total["delay_left_out_captures"], 1);
  EXPECT_EQ(total["delay_left_out_files"], json::array({"far.csv"}));

  // Today's reading of the same CSVs gives the same total, but for what
  // version 1 lacks: an empty capture without a count now says so itself.
  const programRun again = runProgram(CAPTURE_REPORT_PATH,
                                      {"--format", "json", "--interval", "1ms", "--label",
                                       "fixture-host", "two-streams.csv", "far.csv", "empty.csv"},
                                      fixtures);
  // This run starts in the fixtures directory with bare file names, because the total lists
  // left-out files by name and "far.csv" has to match on both sides.
  ASSERT_EQ(again.status, 0) << again.err;
  json read = json::parse(again.out)["total"];
  const programRun alone =
      runProgram(CAPTURE_REPORT_PATH, {"--merge", "--format", "json", fixtures + "/state-v1.json"});
  ASSERT_EQ(alone.status, 0) << alone.err;
  json old = json::parse(alone.out)["total"];
  EXPECT_EQ(read["sequence_left_out"], "not every capture has them");
  // Nor does it hold whether a duplicate carried another send time.
  EXPECT_EQ(old["sequence_left_out"], total["sequence_left_out"]);
  EXPECT_EQ(old["lacking"], json::array({"duplicates_other_send_time: 1 capture comes from "
                                         "documents of an older state, which lack it"}));
  EXPECT_EQ(read["lacking"], json::array());
  // Removes the members that may differ between the versions; erasing a key that is absent does
  // nothing. Whatever remains, such as records, delays and the left-out files, must be equal.
  for (json* total : {&read, &old}) {
    total->erase("sequence_left_out");
    total->erase("not_loadgen_reason");
    total->erase("lacking");
  }
  EXPECT_EQ(old, read);
}

}  // namespace
