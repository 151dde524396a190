// capture-report's metrics formats against the real programs: a Pushgateway
// and a Prometheus started here on 127.0.0.1, each on a free port with its
// own data folder, and promtool. Where they are missing the tests say so and
// skip.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child_process.h"
#include "name_encoding.h"
#include "report_influx.h"
#include "report_prometheus.h"
#include "sweep_fixtures.h"
#include "test_files.h"
#include "udp_sender.h"
#include "wall_clock.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// missing() checks these paths before a test starts its servers. They are absolute, so the servers
// the tests start and the curl they call directly don't depend on PATH.
constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kPushgateway = "/usr/bin/prometheus-pushgateway";
constexpr const char* kPromtool = "/usr/bin/promtool";
constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kInfluxd = "/usr/bin/influxd";

// With --fail an HTTP status of 400 or above becomes a non-zero exit status, so callers need to
// check only status. The limit of 10 seconds keeps one unanswered request from holding up a
// polling loop.
programRun curl(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--silent", "--show-error", "--fail", "--max-time", "10"};
  all.insert(all.end(), args.begin(), args.end());
  return runProgram(kCurl, all);
}

// A server of the test's own, ended with the test.
struct server {
  childProcess process;
  std::string url;
  // The tests declare their servers after the tempDirectory, so a server is stopped before the
  // object that holds its data folder is destroyed. This also runs for a server that was never
  // started, as when the other one made the test skip.
  ~server() { stopProcess(process); }
};

// Starts it and waits until it says it is ready.
void startServer(server& s, const std::string& program, std::vector<std::string> args,
                 uint16_t port) {
  // The url is set before the first poll, which uses it, and callers build their API requests on
  // it.
  s.url = "http://127.0.0.1:" + std::to_string(port);
  args.push_back("--web.listen-address=127.0.0.1:" + std::to_string(port));
  s.process = startProgram(program, args, "/tmp");
  const bool ready =
      waitUntil([&] { return curl({s.url + "/-/ready"}).status == 0; }, 60s, &s.process, 50ms);
  if (!ready) {
    // A server that cannot run here (no room, no loopback) is no failure of
    // capture-report's: the test says why and skips.
    pump(s.process, 100ms);
    // GTEST_SKIP returns from this function alone. The test body goes on, so whoever calls this,
    // directly or through a helper, must check IsSkipped() before using the server.
    GTEST_SKIP() << program << " cannot run here: " << howEnded(s.process.waitStatus) << "\n"
                 << s.process.err;
  }
}

// A Prometheus that scrapes the Pushgateway at pushgateway (if any) every
// second, keeping what it is given for a century, and evaluates the rules of
// the file rules (if any) every second.
void startPrometheus(server& s, const tempDirectory& dir, const std::string& data,
                     const std::string& pushgateway, const std::string& rules = "") {
  std::string config = "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n";
  if (!rules.empty())
    config += "rule_files:\n  - " + json(rules).dump() + "\n";
  if (!pushgateway.empty()) {
    config +=
        "scrape_configs:\n  - job_name: pushgateway\n    honor_labels: true\n"
        "    static_configs:\n      - targets: ['" +
        pushgateway.substr(7) + "']\n";
  }
  writeFile(dir.file("prometheus.yml"), config);
  startServer(s, kPrometheus,
              {"--config.file=" + dir.file("prometheus.yml"), "--storage.tsdb.path=" + data,
               "--storage.tsdb.retention.time=100y", "--log.level=warn"},
              freeLoopbackTcpPort());
}

void startPushgateway(server& s, const tempDirectory& dir) {
  startServer(s, kPushgateway,
              {"--persistence.file=" + dir.file("pushgateway.db"), "--log.level=warn"},
              freeLoopbackTcpPort());
}

// An instant query's result (at time, when given).
json query(const server& prometheus, const std::string& promql, const std::string& time = "") {
  // With --get the encoded pairs go into the URL's query string, so the braces, quotes and
  // backslashes of a PromQL selector arrive unchanged.
  std::vector<std::string> args = {"--get", "--data-urlencode", "query=" + promql};
  if (!time.empty())
    args.insert(args.end(), {"--data-urlencode", "time=" + time});
  args.push_back(prometheus.url + "/api/v1/query");
  const programRun run = curl(args);
  // A failed request gives a null value, as does an answer that is not JSON. Its size() is 0, so a
  // caller that checks the size sees "no series" and a polling caller simply tries again.
  if (run.status != 0)
    return json();
  // The false turns exceptions off: text that can't be parsed comes back as a discarded value,
  // which the next line tests for.
  const json answer = json::parse(run.out, nullptr, false);
  return answer.is_discarded() ? json() : answer["data"]["result"];
}

// Waits until the query gives count series, and returns them.
json queryUntil(const server& prometheus, const std::string& promql, std::size_t count) {
  json result;
  // The lambda writes into result by reference, so after a timeout the last answer is still
  // returned. Callers must therefore assert the size themselves, and can print what did arrive.
  waitUntil(
      [&] {
        result = query(prometheus, promql);
        return result.is_array() && result.size() == count;
      },
      60s, &prometheus.process, 100ms);
  return result;
}

// Whether one of the programs is not here, and then which, in why.
bool missing(std::string& why, std::initializer_list<const char*> programs) {
  // The search ends at the first program that can't be executed, and why names that one. When all
  // are there, why is left as it was.
  for (const char* program : programs) {
    if (access(program, X_OK) != 0) {
      why = std::string(program) +
            " is missing (Debian: prometheus, prometheus-pushgateway, influxdb, curl; "
            "tools/install-deps metrics)";
      return true;
    }
  }
  return false;
}

// What the Prometheus tests need, and the InfluxDB tests.
constexpr std::initializer_list<const char*> kPrometheusPrograms = {kPrometheus, kPushgateway,
                                                                    kPromtool, kCurl};
constexpr std::initializer_list<const char*> kInfluxPrograms = {kInfluxd, kCurl};

// A Pushgateway, and a Prometheus that scrapes it (with the rules, if any).
void startScrapedPushgateway(server& pushgateway, server& prometheus, const tempDirectory& dir,
                             const std::string& rules = "") {
  startPushgateway(pushgateway, dir);
  if (!::testing::Test::HasFatalFailure() && !::testing::Test::IsSkipped()) {
    startPrometheus(prometheus, dir, dir.file("data"), pushgateway.url, rules);
  }
}

// A capture of n datagrams a millisecond apart from start (µs), every
// eleventh lost, every thirteenth twice, with delays of base + spread·(i mod
// 17) / 17 µs.
std::string captureCsv(uint64_t start, int n, uint64_t base, uint64_t spread) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    // The gap comes before the duplicate test, so a number that meets both is lost and not
    // doubled: 135 is 3 mod 11 and 5 mod 13, and has no line at all.
    if (i % 11 == 3)
      continue;
    // Receive times are exactly 1 ms apart and the delay is taken off the send time instead. The
    // lines thus stay in receive order however much the delays vary.
    const uint64_t received = start + static_cast<uint64_t>(i) * 1000;
    // The product is formed before the integer division, so the steps are not lost to rounding.
    // With base 300 and spread 900 the delays run from 300 to 300 + 900·16/17 = 1147 µs.
    const uint64_t delay = base + spread * static_cast<uint64_t>(i % 17) / 17;
    const std::string line = std::to_string(i) + "," + std::to_string(received - delay) + "," +
                             std::to_string(received) + "\n";
    text += line;
    if (i % 13 == 5)
      text += line;
  }
  return text;
}

json reportOf(const std::string& file, const std::string& label, uint64_t sent = 0) {
  std::vector<std::string> args = {"--format", "json", "--label", label, file};
  if (sent != 0)
    args.insert(args.begin(), {"--sent", std::to_string(sent)});
  const programRun run = runProgram(CAPTURE_REPORT_PATH, args);
  EXPECT_EQ(run.status, 0) << run.err;
  return json::parse(run.out)["captures"][0];
}

// Prometheus gives a sample as a pair of time and value, with the value as a string, hence the
// conversion from text.
double valueOf(const json& series) {
  return std::stod(series["value"][1].get<std::string>());
}

// The recipe's lines of the given kind in doc/metrics.md, in their order.
std::vector<std::string> recipe(const std::string& kind) {
  // The tests run the commands and queries exactly as the document prints them. They pick them by
  // count and index, so a line added to a fence of the same kind or moved within it needs a change
  // here too.
  return fencedLines(std::string(SOURCE_DIR) + "/doc/metrics.md", kind);
}

// The page's fenced blocks of the given kind, each whole, in their order.
std::vector<std::string> recipeBlocks(const std::string& kind) {
  return fencedBlocks(std::string(SOURCE_DIR) + "/doc/metrics.md", kind);
}

// A host of the recipes: its home, where cron runs, with the capture and the
// scripts saved as the page says, and a temporary folder of its own
// (TMPDIR), which each run must leave empty.
struct recipeHost {
  std::string home;
  std::vector<std::string> environment;  // NAME=value: the crontab's settings
};

recipeHost makeHost(const tempDirectory& dir, const std::string& folder,
                    const std::vector<std::string>& settings) {
  recipeHost h{dir.file(folder), {}};
  EXPECT_EQ(mkdir(h.home.c_str(), 0700), 0);
  EXPECT_EQ(mkdir((h.home + "/tmp").c_str(), 0700), 0);
  h.environment = {searchPathWith(CAPTURE_REPORT_PATH), "HOME=" + h.home,
                   "TMPDIR=" + h.home + "/tmp"};
  h.environment.insert(h.environment.end(), settings.begin(), settings.end());
  return h;
}

// What cron runs at the crontab line of the push recipe, the script saved as
// the page says; more settings after the host's own replace them.
programRun runCronRecipe(const recipeHost& h, const std::vector<std::string>& more = {},
                         rlim_t fileSize = 0) {
  const std::vector<std::string> crontab = recipe("crontab");
  const std::vector<std::string> scripts = recipeBlocks("sh");
  if (crontab.size() != 1 || scripts.size() != 3) {
    ADD_FAILURE() << "doc/metrics.md: one crontab line and three sh blocks expected";
    return programRun{};
  }
  writeFile(h.home + "/udp-capture-push", scripts[0]);
  std::string command = crontab[0];
  for (int field = 0; field < 5; ++field)
    command = command.substr(command.find(' ') + 1);
  // What cron runs: its escaped % is a %.
  for (std::size_t at; (at = command.find("\\%")) != std::string::npos;)
    command.erase(at, 1);
  launchOptions options;
  options.environment = h.environment;
  options.environment.insert(options.environment.end(), more.begin(), more.end());
  // A limit on what a file may hold: where a report is cut short, writing it
  // fails (EFBIG) as on a full disk.
  options.fileSize = fileSize;
  options.ignoreFileSizeSignal = fileSize != 0;
  const programRun run = runProgram("/bin/sh", {"-c", command}, h.home, options);
  EXPECT_EQ(filesIn(h.home + "/tmp"), std::vector<std::string>()) << "left behind";
  return run;
}

// The InfluxDB recipe's script as the page has it, run from the host's home.
programRun runInfluxRecipe(const recipeHost& h, const std::vector<std::string>& more = {},
                           rlim_t fileSize = 0) {
  const std::vector<std::string> scripts = recipeBlocks("sh");
  if (scripts.size() != 3) {
    ADD_FAILURE() << "doc/metrics.md: three sh blocks expected";
    return programRun{};
  }
  writeFile(h.home + "/udp-capture-influx", scripts[2]);
  launchOptions options;
  options.environment = h.environment;
  options.environment.insert(options.environment.end(), more.begin(), more.end());
  options.fileSize = fileSize;
  options.ignoreFileSizeSignal = fileSize != 0;
  const programRun run = runProgram("/bin/sh", {h.home + "/udp-capture-influx"}, h.home, options);
  EXPECT_EQ(filesIn(h.home + "/tmp"), std::vector<std::string>()) << "left behind";
  return run;
}

TEST(Metrics, PushedThenScrapedThePrometheusFiguresComeBackWithTheirNames) {
  std::string why;
  if (missing(why, kPrometheusPrograms))
    GTEST_SKIP() << why;
  tempDirectory dir;
  server pushgateway, prometheus;
  startScrapedPushgateway(pushgateway, prometheus, dir);
  if (HasFatalFailure() || IsSkipped())
    return;

  // The cron recipe as written, for two hosts, one of them with a name no
  // series should be able to hold.
  const uint64_t now = static_cast<uint64_t>(wallClockMicroseconds());
  struct host {
    std::string label;
    std::string folder;
  } const hosts[] = {{"rack1-host07", "a"}, {"odd\"} 1\nname\\", "b"}};
  for (const host& h : hosts) {
    const recipeHost at =
        makeHost(dir, h.folder, {"HOST=" + h.label, "SENT=2000", "PUSHGATEWAY=" + pushgateway.url});
    writeFile(at.home + "/capture.csv", captureCsv(now - 60'000'000, 2000, 300, 900));
    const programRun pushed = runCronRecipe(at);
    ASSERT_EQ(pushed.status, 0) << pushed.out << pushed.err;
  }
  const json records = queryUntil(prometheus, "udp_capture_records", 2);
  ASSERT_EQ(records.size(), 2u) << records.dump();
  for (const host& h : hosts) {
    const json report = reportOf(dir.file(h.folder) + "/capture.csv", h.label, 2000);
    const std::string label = encodedName(h.label);
    const auto one = [&](const std::string& name, const std::string& more = "") {
      const json result = query(prometheus, name + "{capture=" + json(label).dump() + more + "}");
      EXPECT_EQ(result.size(), 1u) << name << " " << result.dump();
      return result.empty() ? NAN : valueOf(result[0]);
    };
    EXPECT_EQ(one("udp_capture_records"), report["records"].get<double>()) << label;
    EXPECT_EQ(one("udp_capture_lost"), report["sequence"]["lost"].get<double>());
    EXPECT_EQ(one("udp_capture_duplicates"), report["sequence"]["duplicates"].get<double>());
    EXPECT_EQ(one("udp_capture_delay_mean_seconds"),
              report["delay_us"]["mean"].get<double>() / 1e6);
    for (const auto& [percentile, key] :
         {std::pair{"50", "p50"}, {"90", "p90"}, {"99", "p99"}, {"99.9", "p99_9"}}) {
      EXPECT_EQ(one("udp_capture_delay_percentile_seconds",
                    std::string(",percentile=\"") + percentile + "\""),
                static_cast<double>(report["delay_us"][key].get<int64_t>()) / 1e6)
          << key;
    }
  }
}

TEST(Metrics, TheShippedAlertRulesLoadAndPassTheirUnitTests) {
  if (access(kPromtool, X_OK) != 0)
    GTEST_SKIP() << kPromtool << " is missing (Debian: prometheus; tools/install-deps metrics)";
  // From another folder: the unit test names the rules by a path relative to
  // itself, as it does where the package installs the two.
  const std::string doc = std::string(SOURCE_DIR) + "/doc/";
  const programRun checked =
      runProgram(kPromtool, {"check", "rules", doc + "alert-rules.yml"}, "/");
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_NE(checked.out.find("SUCCESS: 4 rules found"), std::string::npos) << checked.out;
  const programRun tested =
      runProgram(kPromtool, {"test", "rules", doc + "alert-rules-test.yml"}, "/");
  EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
}

// Waits until the query gives one series whose value holds, and returns it
// (NAN if none came).
double valueWhen(const server& prometheus, const std::string& promql,
                 const std::function<bool(double)>& holds) {
  double value = NAN;
  waitUntil(
      [&] {
        const json result = query(prometheus, promql);
        value = result.is_array() && result.size() == 1 ? valueOf(result[0]) : NAN;
        return !std::isnan(value) && holds(value);
      },
      60s, &prometheus.process, 100ms);
  return value;
}

TEST(Metrics, TheCronRecipePushesNothingOfAFailedReportAndAnOutageFiresItsAlert) {
  std::string why;
  if (missing(why, kPrometheusPrograms))
    GTEST_SKIP() << why;
  tempDirectory dir;
  server pushgateway, prometheus;
  startScrapedPushgateway(pushgateway, prometheus, dir,
                          std::string(SOURCE_DIR) + "/doc/alert-rules.yml");
  if (HasFatalFailure() || IsSkipped())
    return;
  const recipeHost host =
      makeHost(dir, "edge-1", {"HOST=edge-1", "SENT=2000", "PUSHGATEWAY=" + pushgateway.url});
  const std::string capture = host.home + "/capture.csv";
  // The host's group as the Pushgateway holds it, every line of it.
  const auto group = [&] {
    std::string lines;
    for (const std::string& line : splitLines(curl({pushgateway.url + "/metrics"}).out)) {
      if (line.find("instance=\"edge-1\"") != std::string::npos)
        lines += line + "\n";
    }
    return lines;
  };
  const auto firing = [&](const char* alert) {
    return "ALERTS{alertstate=\"firing\",alertname=\"" + std::string(alert) +
           "\",capture=\"edge-1\"}";
  };
  const auto any = [](double) { return true; };
  const std::string pushTime = "push_time_seconds{job=\"udp_capture\",instance=\"edge-1\"}";

  // A good run: 9% lost, which the loss alert tells, and nothing else.
  const uint64_t now = static_cast<uint64_t>(wallClockMicroseconds());
  writeFile(capture, captureCsv(now - 60'000'000, 2000, 300, 900));
  const programRun good = runCronRecipe(host);
  ASSERT_EQ(good.status, 0) << good.out << good.err;
  const json report = reportOf(capture, "edge-1", 2000);
  EXPECT_EQ(valueWhen(prometheus, "udp_capture_lost{capture=\"edge-1\"}", any),
            report["sequence"]["lost"].get<double>());
  EXPECT_EQ(valueWhen(prometheus, firing("UdpCaptureLoss"), any), 1);
  EXPECT_EQ(query(prometheus, firing("UdpCaptureNothingArrived")), json::array());
  EXPECT_EQ(query(prometheus, firing("UdpCaptureNoRecords")), json::array());
  const double pushed = valueWhen(prometheus, pushTime, any);
  const std::string goodGroup = group();
  ASSERT_NE(goodGroup.find("udp_capture_delay_mean_seconds{"), std::string::npos) << goodGroup;

  // Reports that fail, and a push that cannot land: nothing pushed, a status
  // that is not 0, the last good figures and their push time as they were,
  // in the Pushgateway and in what Prometheus scrapes after.
  ASSERT_EQ(rename(capture.c_str(), (capture + ".kept").c_str()), 0);
  struct failure {
    const char* what;
    std::vector<std::string> settings;
    bool captureThere;
    rlim_t fileSize;
  } const failures[] = {
      {"the capture missing", {}, false, 0},
      {"no count", {"SENT="}, true, 0},
      {"a report cut short (its file full)", {}, true, 2048},
      {"a push that the server refuses", {"PUSHGATEWAY=" + prometheus.url}, true, 0},
  };
  for (const failure& f : failures) {
    if (f.captureThere) {
      ASSERT_EQ(link((capture + ".kept").c_str(), capture.c_str()), 0);
    }
    const programRun failed = runCronRecipe(host, f.settings, f.fileSize);
    EXPECT_NE(failed.status, 0) << f.what << "\n" << failed.out << failed.err;
    EXPECT_EQ(group(), goodGroup) << f.what;
    const double after = static_cast<double>(wallClockMicroseconds()) / 1e6;
    valueWhen(prometheus, "timestamp(" + pushTime + ")", [&](double at) { return at > after; });
    EXPECT_EQ(valueWhen(prometheus, pushTime, any), pushed) << f.what;
    EXPECT_EQ(valueWhen(prometheus, "udp_capture_lost{capture=\"edge-1\"}", any),
              report["sequence"]["lost"].get<double>())
        << f.what;
    unlink(capture.c_str());
  }

  // Malformed lines: status 1 with figures, pushed and marked.
  writeFile(capture, captureCsv(now - 60'000'000, 2000, 300, 900) + "not a record\n");
  const programRun marked = runCronRecipe(host);
  EXPECT_EQ(marked.status, 1) << marked.out << marked.err;
  EXPECT_EQ(valueWhen(prometheus, "udp_capture_malformed_lines{capture=\"edge-1\"}",
                      [](double v) { return v != 0; }),
            1);
  EXPECT_GT(valueWhen(prometheus, pushTime, [&](double v) { return v != pushed; }), pushed);

  // An outage: the capture empty. Loss ratio 1, the sender's count lost, the
  // outage alerts firing on what was scraped, and no figure of the runs
  // before it left in the group.
  writeFile(capture, "");
  const programRun outage = runCronRecipe(host);
  ASSERT_EQ(outage.status, 0) << outage.out << outage.err;
  EXPECT_EQ(valueWhen(prometheus, firing("UdpCaptureNothingArrived"), any), 1);
  EXPECT_EQ(valueWhen(prometheus, firing("UdpCaptureNoRecords"), any), 1);
  EXPECT_EQ(valueWhen(prometheus, "udp_capture_loss_ratio{capture=\"edge-1\"}", any), 1);
  EXPECT_EQ(valueWhen(prometheus, "udp_capture_lost{capture=\"edge-1\"}", any), 2000);
  EXPECT_EQ(query(prometheus, firing("UdpCaptureLoss")), json::array());
  EXPECT_EQ(group().find("udp_capture_delay_seconds"), std::string::npos) << group();
  EXPECT_EQ(query(prometheus, "udp_capture_delay_mean_seconds{capture=\"edge-1\"}"), json::array());
}

TEST(Metrics, TheFleetsP99FromSummedBucketsLiesInTheBucketOfTheMergedP99) {
  std::string why;
  if (missing(why, kPrometheusPrograms))
    GTEST_SKIP() << why;
  tempDirectory dir;
  server pushgateway, prometheus;
  startScrapedPushgateway(pushgateway, prometheus, dir);
  if (HasFatalFailure() || IsSkipped())
    return;
  // Three hosts' delays under a second, spread apart.
  const uint64_t start = 1'797'960'000'000'000;
  const std::vector<std::string> labels = {"host-a", "host-b", "host-c"};
  std::vector<std::string> files;
  for (std::size_t h = 0; h < labels.size(); ++h) {
    files.push_back(dir.file(labels[h] + ".csv"));
    writeFile(files.back(),
              captureCsv(start + h * 10'000'000, 3000, 100 + 4000 * h, 30'000 * (h + 1)));
    const programRun exposition = runProgram(
        CAPTURE_REPORT_PATH, {"--format", "prometheus", "--label", labels[h], files.back()});
    writeFile(dir.file(labels[h] + ".prom"), exposition.out);
    std::string upload = dir.file(labels[h] + ".prom");
    upload.insert(upload.begin(), '@');  // curl's "from this file"
    const programRun pushed =
        curl({"--data-binary", upload,
              pushgateway.url + "/metrics/job/udp_capture/instance/" + labels[h]});
    ASSERT_EQ(pushed.status, 0) << pushed.err;
  }
  ASSERT_EQ(queryUntil(prometheus, "udp_capture_delay_seconds_count", 3).size(), 3u);
  const std::vector<std::string> promql = recipe("promql");
  ASSERT_EQ(promql.size(), 1u);
  const json p99 = query(prometheus, promql[0]);
  ASSERT_EQ(p99.size(), 1u) << p99.dump();
  const double fleet = valueOf(p99[0]);
  // The p99 of the three captures read together, and the bounds around it.
  std::vector<std::string> args = {"--format", "json"};
  args.insert(args.end(), files.begin(), files.end());
  const double merged =
      json::parse(runProgram(CAPTURE_REPORT_PATH, args).out)["total"]["delay_us"]["p99"]
          .get<double>() /
      1e6;
  double lower = 0, upper = 0;
  for (const double bound : prometheusDelayBounds()) {
    if (bound >= merged) {
      upper = bound;
      break;
    }
    lower = bound;
  }
  EXPECT_GT(fleet, lower) << "merged p99 " << merged;
  EXPECT_LE(fleet, upper) << "merged p99 " << merged;
}

TEST(Metrics, ABackfilledTimelineGivesEachRowAtItsTime) {
  std::string why;
  if (missing(why, kPrometheusPrograms))
    GTEST_SKIP() << why;
  tempDirectory dir;
  // A day ago, a row a second for 30 s.
  const uint64_t now = static_cast<uint64_t>(wallClockMicroseconds());
  writeFile(dir.file("capture.csv"), captureCsv(now - 86'400'000'000, 30'000, 250, 600));
  const std::vector<std::string> backfill = recipeBlocks("sh");
  ASSERT_EQ(backfill.size(), 3u);  // the push, the backfill, then InfluxDB's
  launchOptions options;
  const std::string path = searchPathWith(CAPTURE_REPORT_PATH);
  options.environment = {path, "HOST=bench\xff", "PROMETHEUS_DATA=" + dir.file("data")};
  const programRun made = runProgram("/bin/sh", {"-c", backfill[1]}, dir.path(), options);
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  server prometheus;
  startPrometheus(prometheus, dir, dir.file("data"), "");
  if (HasFatalFailure() || IsSkipped())
    return;
  const json report = json::parse(runProgram(CAPTURE_REPORT_PATH, {"--format", "json", "--interval",
                                                                   "1s", dir.file("capture.csv")})
                                      .out)["captures"][0];
  ASSERT_EQ(report["timeline"].size(), 30u);
  for (const json& row : report["timeline"]) {
    const uint64_t us = row["start_us"].get<uint64_t>();
    const std::string at =
        std::to_string(us / 1'000'000) + "." + std::to_string(1000 + us / 1000 % 1000).substr(1);
    const std::string capture = "{capture=" + json("bench\\xff").dump() + "}";
    const json records = query(prometheus, "udp_capture_interval_records" + capture, at);
    ASSERT_EQ(records.size(), 1u) << at << " " << records.dump();
    EXPECT_EQ(valueOf(records[0]), row["records"].get<double>()) << at;
    const json p99 =
        query(prometheus,
              "udp_capture_interval_delay_percentile_seconds{capture=" + json("bench\\xff").dump() +
                  ",percentile=\"99\"}",
              at);
    ASSERT_EQ(p99.size(), 1u) << at;
    EXPECT_EQ(valueOf(p99[0]), row["delay_p99_us"].get<double>() / 1e6) << at;
  }
}

// An influxd of the test's own: every listener (HTTP, RPC) on a free port of
// 127.0.0.1, its meta, data and WAL folders in dir; no database, as a fresh
// install has none.
void startInflux(server& s, const tempDirectory& dir) {
  const uint16_t http = freeLoopbackTcpPort();
  const std::string config = "reporting-disabled = true\nbind-address = \"127.0.0.1:" +
                             std::to_string(freeLoopbackTcpPort()) + "\"\n[meta]\n  dir = \"" +
                             dir.file("meta") + "\"\n[data]\n  dir = \"" + dir.file("data") +
                             "\"\n  wal-dir = \"" + dir.file("wal") +
                             "\"\n  query-log-enabled = false\n[monitor]\n  store-enabled = false\n"
                             "[http]\n  bind-address = \"127.0.0.1:" +
                             std::to_string(http) +
                             "\"\n  log-enabled = false\n[ifql]\n  enabled = false\n"
                             "[continuous_queries]\n  enabled = false\n";
  writeFile(dir.file("influxdb.conf"), config);
  s.url = "http://127.0.0.1:" + std::to_string(http);
  s.process = startProgram(kInfluxd, {"run", "-config", dir.file("influxdb.conf")}, "/tmp");
  const bool ready =
      waitUntil([&] { return curl({s.url + "/ping"}).status == 0; }, 60s, &s.process, 50ms);
  if (!ready) {
    pump(s.process, 100ms);
    GTEST_SKIP() << kInfluxd << " cannot run here: " << howEnded(s.process.waitStatus) << "\n"
                 << s.process.err;
  }
}

// The database the recipe writes into, made as an operator would.
void createDatabase(const server& influx) {
  const programRun made =
      curl({"-XPOST", influx.url + "/query", "--data-urlencode", "q=CREATE DATABASE udp_capture"});
  ASSERT_EQ(made.status, 0) << made.err;
}

// An InfluxQL query's series (epoch=u: times in microseconds).
json influxQuery(const server& influx, const std::string& influxql) {
  // With epoch=u times come back as integers, which can be compared directly with the report's
  // microseconds; the default is a date string.
  const programRun run = curl({"--get", influx.url + "/query", "--data-urlencode", "db=udp_capture",
                               "--data-urlencode", "epoch=u", "--data-urlencode", "q=" + influxql});
  EXPECT_EQ(run.status, 0) << run.err;
  const json answer = json::parse(run.out, nullptr, false);
  // A query that matches nothing is answered without a "series" member. It becomes an empty array
  // here, so callers can check the size in both cases.
  if (answer.is_discarded() || !answer["results"][0].contains("series"))
    return json::array();
  return answer["results"][0]["series"];
}

// Each row of a series as an object of its columns, nulls left out.
std::vector<json> rowsOf(const json& series) {
  std::vector<json> rows;
  for (const json& values : series["values"]) {
    json row = json::object();
    for (std::size_t i = 0; i < values.size(); ++i) {
      // SELECT * returns a column for any field of the measurement, with null where a point lacks
      // it. Leaving nulls out lets contains() tell whether the point itself has the field.
      if (!values[i].is_null())
        row[series["columns"][i].get<std::string>()] = values[i];
    }
    rows.push_back(row);
  }
  return rows;
}

// What the JSON report's object holds as fields: its plain values, and those
// of its groups under their prefixes; hints and nulls are no field.
// The fields a report's figures are, by the stem each format shares: the
// delays' as delay_<figure>_us, the delay variation's percentiles as
// delay_variation_p50_us, and the jitter once, as jitter_us.
json fieldsOf(const json& report) {
  json fields = json::object();
  for (const auto& [key, value] : report.items()) {
    if (value.is_object()) {
      for (const auto& [inner, v] : value.items()) {
        if (v.is_null())
          continue;
        if (key == "sequence") {
          fields[inner] = v;
        } else if (key == "delay_us") {
          fields["delay_" + inner + "_us"] = v;
        } else if (key == "delay_variation_us" && inner != "jitter") {
          fields["delay_variation_" + inner.substr(4) + "_us"] = v;  // pdv_p50: p50
        } else if (key == "delay_variation_us") {
          fields["jitter_us"] = v;
        } else {
          fields[key + "_" + inner] = v;
        }
      }
    } else if (!value.is_null() && !value.is_array()) {
      fields[key] = value;
    }
  }
  return fields;
}

// Every field the report gives is in the point, equal.
void expectFields(const json& point, const json& expected, const std::string& what) {
  // The check goes one way: a field in the point that the report lacks is no failure. The ASSERT
  // ends this function only, so the caller goes on to its next point.
  for (const auto& [key, value] : expected.items()) {
    ASSERT_TRUE(point.contains(key)) << what << ": no field " << key << " in " << point.dump();
    // A whole float may come back without a decimal point and be parsed as an integer, so one
    // float on either side is enough to compare both as double.
    if (value.is_number_float() || point[key].is_number_float()) {
      EXPECT_EQ(point[key].get<double>(), value.get<double>()) << what << ": " << key;
    } else {
      EXPECT_EQ(point[key], value) << what << ": " << key;
    }
  }
}

TEST(Influx, AnEmptyCapturesPointsCarryItsFilesTimeOrForStandardInputTheReports) {
  // An outage has no receive time: a point without one would be stamped with
  // the write's, wherever that falls.
  tempDirectory dir;
  writeFile(dir.file("empty.csv"), "");
  const timespec written[2] = {{1'797'960'000, 123'456'789}, {1'797'960'000, 123'456'789}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.file("empty.csv").c_str(), written, 0), 0);
  const auto times = [](const std::string& lines) {
    std::vector<int64_t> at;
    for (const std::string& line : splitLines(lines))
      at.push_back(std::stoll(line.substr(line.rfind(' ') + 1)));
    return at;
  };
  const programRun file =
      runProgram(CAPTURE_REPORT_PATH,
                 {"--format", "influx", "--sent", "1000", "--label", "h", "empty.csv"}, dir.path());
  ASSERT_EQ(file.status, 0) << file.err;
  EXPECT_EQ(times(file.out), (std::vector<int64_t>{1'797'960'000'123'456, 1'797'960'000'123'456}))
      << file.out;
  launchOptions fromEmpty;
  fromEmpty.standardInput = dir.file("empty.csv");
  const int64_t before = wallClockMicroseconds();
  const programRun input =
      runProgram(CAPTURE_REPORT_PATH, {"--format", "influx", "--sent", "1000", "--label", "h", "-"},
                 dir.path(), fromEmpty);
  const int64_t after = wallClockMicroseconds();
  ASSERT_EQ(input.status, 0) << input.err;
  const std::vector<int64_t> at = times(input.out);
  ASSERT_EQ(at.size(), 2u) << input.out;
  for (const int64_t t : at) {
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
  }
}

TEST(Influx, WrittenThroughTheApiEveryFieldComesBackAsTheJsonReportHasIt) {
  std::string why;
  if (missing(why, kInfluxPrograms))
    GTEST_SKIP() << why;
  tempDirectory dir;
  server influx;
  startInflux(influx, dir);
  if (HasFatalFailure() || IsSkipped())
    return;
  createDatabase(influx);
  const uint64_t t = 1'797'960'000'000'000;
  std::string streams, behind;
  for (uint64_t i = 0; i < 6000; ++i) {
    if (i % 29 == 3)
      continue;
    streams += std::to_string((i % 2) << 28 | i / 2) + "," + std::to_string(t + i * 1000) + "," +
               std::to_string(t + i * 1000 + 80 + i % 500) + "\n";
    behind += std::to_string(i) + "," + std::to_string(t + i * 1000 + 400) + "," +
              std::to_string(t + i * 1000 + i % 700) + "\n";
  }
  struct {
    std::string label;
    std::string file;
    std::string csv;
  } const cases[] = {
      {"rack1 host,07=a", "streams.csv", streams},  // two streams, 6,000 rows of 1 ms
      {"odd\\\nname\xff\\", "behind.csv", behind},  // delays below 0, a hostile name
  };
  for (const auto& c : cases) {
    writeFile(dir.file(c.file), c.csv);
    const programRun lines = runProgram(
        CAPTURE_REPORT_PATH,
        {"--format", "influx", "--interval", "1ms", "--label", c.label, c.file}, dir.path());
    ASSERT_EQ(lines.status, 0) << lines.err;
    // In batches under the server's 25 MB: every write 204, no partial write.
    const std::vector<std::string> all = splitLines(lines.out);
    for (std::size_t from = 0; from < all.size(); from += 2000) {
      std::string batch;
      for (std::size_t i = from; i < std::min(all.size(), from + 2000); ++i)
        batch += all[i] + "\n";
      writeFile(dir.file("batch.lp"), batch);
      std::string upload = dir.file("batch.lp");
      upload.insert(upload.begin(), '@');
      const programRun wrote =
          runProgram(kCurl, {"--silent", "--show-error", "--output", "/dev/stderr", "--write-out",
                             "%{http_code}", "--data-binary", upload,
                             influx.url + "/write?db=udp_capture&precision=u"});
      ASSERT_EQ(wrote.out, "204") << wrote.err;
    }
    const json report = json::parse(
        runProgram(CAPTURE_REPORT_PATH,
                   {"--format", "json", "--interval", "1ms", "--label", c.label, c.file},
                   dir.path())
            .out)["captures"][0];
    const std::string tag = influxName(c.label);
    std::string quotedTag;  // an InfluxQL string: a quote and a backslash escaped
    for (const char ch : tag) {
      if (ch == '\'' || ch == '\\')
        quotedTag += '\\';
      quotedTag += ch;
    }
    const std::string where = " WHERE \"capture\" = '" + quotedTag + "'";
    // The capture's point: every figure, the file as a field.
    const json captures = influxQuery(influx, "SELECT * FROM udp_capture" + where);
    ASSERT_EQ(captures.size(), 1u) << captures.dump();
    const std::vector<json> capture = rowsOf(captures[0]);
    ASSERT_EQ(capture.size(), 1u);
    json expected = fieldsOf(report);
    expected["file"] = influxName(c.file);
    expected["capture"] = tag;  // the label, as the tag holds it
    expected.erase("label");
    expected.erase("error");
    for (const auto& [key, value] : report["state"].items())
      expected.erase("state_" + key);
    expectFields(capture[0], expected, c.file);
    EXPECT_EQ(capture[0]["time"], report["first_receive_us"]);
    // Each stream's.
    const json streamSeries = influxQuery(influx, "SELECT * FROM udp_capture_stream" + where);
    std::vector<json> streamRows =
        streamSeries.empty() ? std::vector<json>() : rowsOf(streamSeries[0]);
    ASSERT_EQ(streamRows.size(), report["streams"].size()) << c.file;
    for (const json& stream : report["streams"]) {
      const json* found = nullptr;
      for (const json& row : streamRows) {
        if (row["stream"] == std::to_string(stream["stream"].get<int>()))
          found = &row;
      }
      ASSERT_NE(found, nullptr) << stream.dump();
      json fields = fieldsOf(stream);
      fields.erase("stream");  // the tag
      expectFields(*found, fields, c.file + " stream");
    }
    // Each row, at its start.
    const json rowSeries = influxQuery(influx, "SELECT * FROM udp_capture_interval" + where);
    ASSERT_EQ(rowSeries.size(), 1u);
    const std::vector<json> rows = rowsOf(rowSeries[0]);
    ASSERT_EQ(rows.size(), report["timeline"].size()) << c.file;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      expectFields(rows[i], fieldsOf(report["timeline"][i]), c.file + " row " + std::to_string(i));
      EXPECT_EQ(rows[i]["time"], report["timeline"][i]["start_us"]);
    }
  }
  // Each field's type as the server keeps it: a whole number of the report
  // an integer (its i suffix), a delay in microseconds among them, and the
  // ratios and means floats.
  const json keys = influxQuery(influx, "SHOW FIELD KEYS FROM udp_capture");
  ASSERT_EQ(keys.size(), 1u) << keys.dump();
  std::map<std::string, std::string> types;
  for (const json& row : rowsOf(keys[0])) {
    types[row["fieldKey"].get<std::string>()] = row["fieldType"].get<std::string>();
  }
  for (const char* integer : {"records", "lost", "delay_min_us", "delay_p99_us", "delay_max_us",
                              "delay_variation_p50_us", "first_receive_us"}) {
    EXPECT_EQ(types[integer], "integer") << integer;
  }
  for (const char* real : {"loss_ratio", "delay_mean_us", "jitter_us", "duration_s"}) {
    EXPECT_EQ(types[real], "float") << real;
  }
}

// A sweep's steps written into a real InfluxDB come back a point each, tagged
// by step, with the figures the JSON document gives the step, and the result
// among the capture's fields.
TEST(Influx, ASweepsStepsComeBackAPointEachTaggedByStep) {
  std::string why;
  if (missing(why, kInfluxPrograms))
    GTEST_SKIP() << why;
  tempDirectory dir;
  server influx;
  startInflux(influx, dir);
  if (HasFatalFailure() || IsSkipped())
    return;
  createDatabase(influx);
  const sweepCapture sweep = lossyThirdStep();
  writeFile(dir.file("sweep.csv"), sweep.csv);
  writeFile(dir.file("sweep.json"), sweep.summary.dump());
  const std::vector<std::string> args = {"--steps", "sweep.json", "--label", "h", "sweep.csv"};
  std::vector<std::string> asInflux = {"--format", "influx"};
  asInflux.insert(asInflux.end(), args.begin(), args.end());
  const programRun lines = runProgram(CAPTURE_REPORT_PATH, asInflux, dir.path());
  ASSERT_EQ(lines.status, 0) << lines.err;
  writeFile(dir.file("sweep.lp"), lines.out);
  const programRun wrote =
      runProgram(kCurl, {"--silent", "--show-error", "--output", "/dev/stderr", "--write-out",
                         "%{http_code}", "--data-binary", "@" + dir.file("sweep.lp"),
                         influx.url + "/write?db=udp_capture&precision=u"});
  ASSERT_EQ(wrote.out, "204") << wrote.err;
  std::vector<std::string> asJson = {"--format", "json"};
  asJson.insert(asJson.end(), args.begin(), args.end());
  const json capture =
      json::parse(runProgram(CAPTURE_REPORT_PATH, asJson, dir.path()).out)["captures"][0];
  const json steps = influxQuery(influx, "SELECT * FROM udp_capture_step");
  ASSERT_EQ(steps.size(), 1u) << steps.dump();
  const std::vector<json> rows = rowsOf(steps[0]);
  ASSERT_EQ(rows.size(), capture["steps"].size());
  for (const json& step : capture["steps"]) {
    const auto found = std::find_if(rows.begin(), rows.end(), [&](const json& row) {
      return row["step"] == std::to_string(step["step"].get<int>());
    });
    ASSERT_NE(found, rows.end()) << step.dump();
    json fields = json::object();
    for (const auto& [key, value] : step.items()) {
      if (key != "step" && !value.is_null())
        fields[key] = value;
    }
    expectFields(*found, fields, "step " + step["step"].dump());
  }
  const std::vector<json> point = rowsOf(influxQuery(influx, "SELECT * FROM udp_capture")[0]);
  ASSERT_EQ(point.size(), 1u);
  EXPECT_EQ(point[0]["result"], capture["sweep"]["result"]);
  EXPECT_EQ(point[0]["sweep_result_step"], capture["sweep"]["result_step"]);
  EXPECT_EQ(point[0]["sweep_result_rate_per_s"].get<double>(),
            capture["sweep"]["result_rate_per_s"].get<double>());
}

// How many points a measurement holds.
uint64_t pointsOf(const server& influx, const std::string& measurement) {
  const json series = influxQuery(influx, "SELECT count(\"records\") FROM " + measurement);
  return series.empty() ? 0 : series[0]["values"][0][1].get<uint64_t>();
}

TEST(Influx, TheRecipeFromAFreshServerWritesAGoodRunAnOutageAndNothingOfAFailedOne) {
  std::string why;
  if (missing(why, kInfluxPrograms))
    GTEST_SKIP() << why;
  tempDirectory dir;
  server influx;
  startInflux(influx, dir);  // no database: the recipe makes it
  if (HasFatalFailure() || IsSkipped())
    return;
  const recipeHost host =
      makeHost(dir, "edge-3", {"HOST=edge-3", "SENT=108000", "INFLUX=" + influx.url});
  const std::string capture = host.home + "/capture.csv";

  // A good run: three hours, ending two hours ago, a record each 100 ms,
  // every 37th lost; more than one batch.
  const uint64_t now = static_cast<uint64_t>(wallClockMicroseconds());
  const uint64_t start = now - 5 * 3'600'000'000ULL;
  std::string csv;
  for (uint64_t i = 0; i < 108'000; ++i) {
    if (i % 37 == 5)
      continue;
    const uint64_t received = start + i * 100'000;
    csv += std::to_string(i) + "," + std::to_string(received - 300) + "," +
           std::to_string(received) + "\n";
  }
  writeFile(capture, csv);
  const programRun wrote = runInfluxRecipe(host);
  ASSERT_EQ(wrote.status, 0) << wrote.out << wrote.err;
  const std::vector<std::string> influxql = recipe("influxql");
  ASSERT_EQ(influxql.size(), 2u);
  const json series = influxQuery(influx, influxql[0]);
  ASSERT_EQ(series.size(), 1u) << series.dump();
  EXPECT_EQ(series[0]["tags"]["capture"], "edge-3");
  // The hours' sums are the rows' losses, hour by hour.
  const json report =
      json::parse(runProgram(CAPTURE_REPORT_PATH,
                             {"--format", "json", "--interval", "1s", "capture.csv"}, host.home)
                      .out)["captures"][0];
  std::map<uint64_t, uint64_t> byHour;
  uint64_t lost = 0;
  for (const json& row : report["timeline"]) {
    byHour[row["start_us"].get<uint64_t>() / 3'600'000'000ULL * 3'600'000'000ULL] +=
        row["lost"].get<uint64_t>();
    lost += row["lost"].get<uint64_t>();
  }
  EXPECT_GT(lost, 2000u);
  uint64_t summed = 0;
  for (const json& hour : series[0]["values"]) {
    if (hour[1].is_null())
      continue;
    EXPECT_EQ(hour[1].get<uint64_t>(), byHour[hour[0].get<uint64_t>()]) << hour.dump();
    summed += hour[1].get<uint64_t>();
  }
  EXPECT_EQ(summed, lost);
  EXPECT_EQ(influxQuery(influx, influxql[1]), json::array()) << "no outage yet";
  const uint64_t captures = pointsOf(influx, "udp_capture");
  const uint64_t rows = pointsOf(influx, "udp_capture_interval");
  ASSERT_EQ(captures, 1u);
  ASSERT_EQ(rows, report["timeline"].size());

  // Failed reports: nothing written, a status that is not 0.
  struct failure {
    const char* what;
    std::vector<std::string> settings;
    rlim_t fileSize;
  } const failures[] = {
      {"no count", {"SENT="}, 0},
      // Cut mid-line at 1.5 MiB of some 2.6 MB, where each batch fits: the
      // whole lines before the cut would be written (under a label of its own,
      // so that they would be new points).
      {"a report cut short (its file full)", {"HOST=edge-4"}, 3 << 19},
      {"the capture missing", {}, 0},
  };
  for (const failure& f : failures) {
    if (std::string(f.what) == "the capture missing") {
      ASSERT_EQ(rename(capture.c_str(), (capture + ".kept").c_str()), 0);
    }
    const programRun failed = runInfluxRecipe(host, f.settings, f.fileSize);
    EXPECT_NE(failed.status, 0) << f.what << "\n" << failed.out << failed.err;
    EXPECT_EQ(pointsOf(influx, "udp_capture"), captures) << f.what;
    EXPECT_EQ(pointsOf(influx, "udp_capture_interval"), rows) << f.what;
  }

  // An outage: the capture empty, written an hour ago; its point at that
  // time, the sender's count lost.
  writeFile(capture, "");
  const int64_t endedUs = static_cast<int64_t>(now) - 3'600'000'000 + 123'456;
  const timespec ended[2] = {{endedUs / 1'000'000, endedUs % 1'000'000 * 1000},
                             {endedUs / 1'000'000, endedUs % 1'000'000 * 1000}};
  ASSERT_EQ(utimensat(AT_FDCWD, capture.c_str(), ended, 0), 0);
  const programRun outage = runInfluxRecipe(host);
  ASSERT_EQ(outage.status, 0) << outage.out << outage.err;
  const json outages = influxQuery(influx, influxql[1]);
  ASSERT_EQ(outages.size(), 1u) << outages.dump();
  EXPECT_EQ(outages[0]["tags"]["capture"], "edge-3");
  const std::vector<json> found = rowsOf(outages[0]);
  ASSERT_EQ(found.size(), 1u) << outages.dump();
  EXPECT_EQ(found[0]["time"], endedUs);
  EXPECT_EQ(found[0]["sent"], 108000);
  EXPECT_EQ(found[0]["lost"], 108000);
  EXPECT_EQ(found[0]["loss_ratio"], 1);
  EXPECT_EQ(pointsOf(influx, "udp_capture_interval"), rows) << "an outage has no rows";

  // A write the server refuses: a month ago, where a field already holds a
  // text. A status that is not 0, and the server's answer shown.
  const uint64_t monthAgo = now - 30 * 86'400'000'000ULL;
  writeFile(capture, captureCsv(monthAgo, 100, 300, 900));
  const programRun conflicting = curl(
      {"--data-binary", "udp_capture,capture=other records=\"many\" " + std::to_string(monthAgo),
       influx.url + "/write?db=udp_capture&precision=u"});
  ASSERT_EQ(conflicting.status, 0) << conflicting.err;
  const programRun refused = runInfluxRecipe(host);
  EXPECT_NE(refused.status, 0) << refused.out << refused.err;
  EXPECT_NE((refused.out + refused.err).find("field type conflict"), std::string::npos)
      << refused.out << refused.err;
}

}  // namespace
