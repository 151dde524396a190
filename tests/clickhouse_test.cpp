// The fleet's records in ClickHouse (doc/clickhouse.md) against the real
// server: two clickhouse-servers started here on 127.0.0.1 as the two shards
// of a cluster, each on free ports with its folders in the test's own, the
// page's tables, loading and queries run as written, and each figure compared
// with capture-report's JSON for the same capture. Where the server cannot run
// the tests say why and skip.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "receiver.h"
#include "test_files.h"
#include "udp_sender.h"

namespace {

using nlohmann::json;

constexpr const char* kClickhouseServer = "/usr/sbin/clickhouse-server";
constexpr const char* kClickhouseClient = "/usr/bin/clickhouse-client";

constexpr uint64_t kMinuteUs = 60'000'000;
// 2026-01-01 00:00 UTC: the synthetic captures begin on a minute, so that
// capture-report's --interval 60 rows are the clock's minutes.
constexpr uint64_t kMinuteStartUs = 1'767'225'600'000'000;

// One clickhouse-server of the test's, in a folder of its own; ended by its
// PID with the test (SIGTERM, then SIGKILL if it lingers), the folder then
// removed with the test's.
struct clickhouse {
  std::string folder;
  uint16_t tcpPort = 0;
  uint16_t httpPort = 0;
  uint16_t interserverPort = 0;
  childProcess process;
  ~clickhouse() {
    if (process.pid > 0 && !process.waitStatus) {
      kill(process.pid, SIGTERM);
      waitForExit(process);
    }
    stopProcess(process);
  }
};

// The server's config: loopback only, its own ports and folders, and the
// cluster "fleet" of every server given, one shard each.
std::string configOf(const clickhouse& server, const std::vector<clickhouse*>& cluster) {
  const std::string& f = server.folder;
  std::string shards;
  for (const clickhouse* shard : cluster) {
    shards += "<shard><replica><host>127.0.0.1</host><port>" + std::to_string(shard->tcpPort) +
              "</port></replica></shard>";
  }
  return "<yandex>\n"
         "<logger><level>warning</level><log>" +
         f + "/log/server.log</log><errorlog>" + f +
         "/log/error.log</errorlog><console>0</console></logger>\n"
         "<listen_host>127.0.0.1</listen_host>\n"
         "<tcp_port>" +
         std::to_string(server.tcpPort) + "</tcp_port>\n<http_port>" +
         std::to_string(server.httpPort) + "</http_port>\n<interserver_http_port>" +
         std::to_string(server.interserverPort) + "</interserver_http_port>\n<path>" + f +
         "/data/</path>\n<tmp_path>" + f + "/tmp/</tmp_path>\n<user_files_path>" + f +
         "/user_files/</user_files_path>\n<users_config>" + f +
         "/users.xml</users_config>\n"
         "<default_profile>default</default_profile>\n"
         "<default_database>default</default_database>\n"
         "<mark_cache_size>268435456</mark_cache_size>\n"
         "<remote_servers><fleet>" +
         shards + "</fleet></remote_servers>\n</yandex>\n";
}

constexpr const char* kUsers =
    "<yandex>\n"
    "<profiles><default></default></profiles>\n"
    "<users><default><password></password><networks><ip>127.0.0.1</ip></networks>"
    "<profile>default</profile><quota>default</quota></default></users>\n"
    "<quotas><default></default></quotas>\n"
    "</yandex>\n";

// Runs sql (statements, as a page's block holds them) on the server; the
// rows come back as JSON lines.
programRun runSql(const clickhouse& server, const std::string& sql, const std::string& scratch) {
  writeFile(scratch, sql);
  launchOptions options;
  options.standardInput = scratch;
  return runProgram(kClickhouseClient,
                    {"--host", "127.0.0.1", "--port", std::to_string(server.tcpPort),
                     "--multiquery", "--format", "JSONEachRow"},
                    "/tmp", options);
}

std::vector<json> rowsOf(const programRun& run) {
  std::vector<json> rows;
  for (const std::string& line : splitLines(run.out)) {
    if (!line.empty())
      rows.push_back(json::parse(line));
  }
  return rows;
}

// A number as ClickHouse's JSON gives it: 64-bit integers quoted; null stays
// nothing.
std::optional<int64_t> integer(const json& value) {
  if (value.is_null())
    return std::nullopt;
  if (value.is_string())
    return std::stoll(value.get<std::string>());
  return value.get<int64_t>();
}

// The page's fenced blocks of the given kind, each whole, in their order.
std::vector<std::string> pageBlocks(const std::string& kind) {
  return fencedBlocks(std::string(SOURCE_DIR) + "/doc/clickhouse.md", kind);
}

// The page's SQL block that begins with the comment "-- name".
std::string pageSql(const std::string& name) {
  for (const std::string& block : pageBlocks("sql")) {
    if (block.starts_with("-- " + name + "\n"))
      return block;
  }
  ADD_FAILURE() << "doc/clickhouse.md has no sql block '-- " << name << "'";
  return "";
}

// A host of the fleet: its name, its capture, and its sender's count by stream.
struct fleetHost {
  std::string name;
  std::string csv;
  std::map<int, uint64_t> sent;
};

std::string line(uint32_t word, uint64_t send, uint64_t receive) {
  return std::to_string(word) + "," + std::to_string(send) + "," + std::to_string(receive) + "\n";
}

// Losses and duplicates on two streams over three minutes, the first record
// on a minute: stream 0 sent 3,000 numbers (the real capture's numbering),
// lost the first two, the last three, 1,500 and every tenth; stream 1 sent
// 1,200 and lost the last 200 and every seventh. A duplicate keeps its
// first copy's send time and arrives 20 ms later. Each number's delay is its
// own, and stream 0 has 2,694 first copies, so that p·n is whole for p50,
// p90 and p99, where nearest rank and the element at p·n differ.
std::string lossyCapture() {
  struct arrival {
    uint64_t receive;
    uint32_t word;
    uint64_t send;
  };
  std::vector<arrival> arrivals;
  for (uint32_t n = 0; n < 3000; ++n) {
    if (n < 2 || n >= 2997 || n == 1500 || n % 10 == 3)
      continue;
    const uint64_t receive = kMinuteStartUs + 50'000 * uint64_t{n};
    const uint64_t send = receive - (200 + (n * 37) % 3001);
    arrivals.push_back({receive, n, send});
    if (n % 9 == 4)
      arrivals.push_back({receive + 20'000, n, send});
  }
  for (uint32_t n = 0; n < 1000; ++n) {
    if (n % 7 == 1)
      continue;
    const uint64_t receive = kMinuteStartUs + 150'000 * uint64_t{n};
    const uint64_t send = receive - (300 + (n * 53) % 1009);
    arrivals.push_back({receive, (uint32_t{1} << 28) | n, send});
    if (n % 11 == 2)
      arrivals.push_back({receive + 20'000, (uint32_t{1} << 28) | n, send});
  }
  std::stable_sort(arrivals.begin(), arrivals.end(),
                   [](const arrival& a, const arrival& b) { return a.receive < b.receive; });
  std::string text;
  for (const arrival& a : arrivals)
    text += line(a.word, a.send, a.receive);
  return text;
}

// Every one of 3,000 numbers, over two minutes, by a receiver whose clock is
// behind the sender's: delays from -2,000 µs to 1,000 µs, each its own.
std::string behindClockCapture() {
  std::string text;
  for (uint32_t n = 0; n < 3000; ++n) {
    const uint64_t receive = kMinuteStartUs + 25'000 * uint64_t{n};
    const int64_t delay = -2000 + static_cast<int64_t>((n * 53) % 3001);
    text += line(n, static_cast<uint64_t>(static_cast<int64_t>(receive) - delay), receive);
  }
  return text;
}

// capture-report's JSON for the capture, with the sender's counts (and, when
// given, only one stream read, or a timeline of minutes).
json reportOf(const std::string& file, const std::map<int, uint64_t>& sent,
              std::optional<int> stream, bool minutes = false) {
  std::vector<std::string> args = {"--format", "json"};
  for (const auto& [k, n] : sent)
    args.insert(args.end(), {"--sent", std::to_string(k) + "=" + std::to_string(n)});
  if (stream)
    args.insert(args.end(), {"--stream", std::to_string(*stream)});
  if (minutes)
    args.insert(args.end(), {"--interval", "60"});
  args.push_back(file);
  const programRun run = runProgram(CAPTURE_REPORT_PATH, args);
  EXPECT_EQ(run.status, 0) << run.err;
  const json report = json::parse(run.out, nullptr, false);
  return report.is_discarded() ? json() : report["captures"][0];
}

class ClickHouse : public ReceiverTest {
 protected:
  void SetUp() override {
    for (const char* program : {kClickhouseServer, kClickhouseClient}) {
      if (access(program, X_OK) != 0) {
        GTEST_SKIP() << program
                     << " is missing (Debian: clickhouse-server, clickhouse-client; "
                        "tools/install-deps clickhouse)";
      }
    }
    makeCaptures();
    if (HasFatalFailure())
      return;
    startShards();
    if (HasFatalFailure() || IsSkipped())
      return;
    const std::string tables = pageSql("the tables, on every server");
    for (const clickhouse* server : {&first, &second}) {
      const programRun made = runSql(*server, tables, dir.file("tables.sql"));
      ASSERT_EQ(made.status, 0) << made.err;
    }
    load();
  }

  // A real capture from the receiver and loadgen over loopback, and the two
  // synthetic ones; each host's name puts it on a shard of the two (by
  // cityHash64), so that both shards hold some: the odd name on the second,
  // quoted as CSV at loading.
  void makeCaptures() {
    start("real");
    ASSERT_FALSE(HasFatalFailure());
    const programRun sent =
        runProgram(LOADGEN_PATH, {"127.0.0.1", std::to_string(port), "-c", "3000", "-r", "20k"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    ASSERT_TRUE(waitForEmptyQueue(server));
    interruptAndExpectExport();
    ASSERT_GT(csv("real").size(), 1000u);  // what the kernel did not drop on a busy machine
    hosts = {{"loopback", readFile(dir.file("serverreal.csv")), {{0, 3000}}},
             {"rack1-host09", lossyCapture(), {{0, 3000}, {1, 1200}}},
             {"host \"odd\", name\\", behindClockCapture(), {{0, 3000}}}};
    for (std::size_t h = 0; h < hosts.size(); ++h)
      writeFile(captureFile(h), hosts[h].csv);
  }

  std::string captureFile(std::size_t h) const {
    return dir.file("capture" + std::to_string(h) + ".csv");
  }

  void startShards() {
    for (clickhouse* server : {&first, &second}) {
      server->folder = dir.file(server == &first ? "shard1" : "shard2");
      ASSERT_EQ(mkdir(server->folder.c_str(), 0700), 0);
      for (const char* sub : {"/data", "/tmp", "/user_files", "/log"})
        ASSERT_EQ(mkdir((server->folder + sub).c_str(), 0700), 0);
      server->tcpPort = freeLoopbackTcpPort();
      server->httpPort = freeLoopbackTcpPort();
      server->interserverPort = freeLoopbackTcpPort();
    }
    for (clickhouse* server : {&first, &second}) {
      writeFile(server->folder + "/users.xml", kUsers);
      writeFile(server->folder + "/config.xml", configOf(*server, {&first, &second}));
      server->process = startProgram(
          kClickhouseServer, {"--config-file=" + server->folder + "/config.xml"}, server->folder);
    }
    for (clickhouse* server : {&first, &second}) {
      const bool ready =
          waitUntil([&] { return runSql(*server, "SELECT 1", dir.file("ping.sql")).status == 0; },
                    kPatience, &server->process, 100ms);
      if (!ready) {
        // A server that cannot run here (no room, no loopback) is no fault of
        // the recipe's: the test says why and skips.
        pump(server->process, 100ms);
        const std::string log = server->folder + "/log/error.log";
        GTEST_SKIP() << kClickhouseServer
                     << " cannot run here: " << howEnded(server->process.waitStatus) << "\n"
                     << server->process.err << (fileExists(log) ? readFile(log) : "");
      }
    }
  }

  // The page's two loading commands for each host, through the first server.
  void load() {
    const std::vector<std::string> commands = pageBlocks("sh");
    ASSERT_EQ(commands.size(), 2u) << "doc/clickhouse.md: two sh blocks expected";
    for (std::size_t h = 0; h < hosts.size(); ++h) {
      writeFile(dir.file("capture.csv"), hosts[h].csv);
      std::string sent;
      for (const auto& [k, n] : hosts[h].sent)
        sent.append(sent.empty() ? "" : " ")
            .append(std::to_string(k))
            .append("=")
            .append(std::to_string(n));
      launchOptions options;
      options.environment = {"PATH=/usr/bin:/bin", "HOST=" + hosts[h].name, "SENT=" + sent,
                             "CLICKHOUSE_HOST=127.0.0.1",
                             "CLICKHOUSE_PORT=" + std::to_string(first.tcpPort)};
      for (const std::string& command : commands) {
        const programRun loaded = runProgram("/bin/sh", {"-c", command}, dir.path(), options);
        ASSERT_EQ(loaded.status, 0) << hosts[h].name << ": " << loaded.err;
      }
    }
  }

  // The page's query, run on the first server across both shards.
  std::vector<json> query(const std::string& name) {
    const programRun run = runSql(first, pageSql(name), dir.file("query.sql"));
    EXPECT_EQ(run.status, 0) << name << ": " << run.err;
    return rowsOf(run);
  }

  clickhouse first, second;
  std::vector<fleetHost> hosts;
};

TEST_F(ClickHouse, EachHostsRecordsLieOnOneShardAndBothShardsHoldSome) {
  std::map<std::string, std::vector<int>> shardsOf;
  int shard = 0;
  for (const clickhouse* server : {&first, &second}) {
    const programRun run =
        runSql(*server, "SELECT host, count() AS records FROM fleet.records_local GROUP BY host",
               dir.file("local.sql"));
    ASSERT_EQ(run.status, 0) << run.err;
    for (const json& row : rowsOf(run))
      shardsOf[row["host"].get<std::string>()].push_back(shard);
    ++shard;
  }
  EXPECT_EQ(shardsOf,
            (std::map<std::string, std::vector<int>>{
                {"loopback", {1}}, {"rack1-host09", {0}}, {"host \"odd\", name\\", {1}}}));
}

TEST_F(ClickHouse, PerHostAndStreamTheFiguresAreCaptureReports) {
  const std::vector<json> rows = query("per host and stream");
  std::size_t compared = 0;
  for (std::size_t h = 0; h < hosts.size(); ++h) {
    const json whole = reportOf(captureFile(h), hosts[h].sent, std::nullopt);
    int64_t records = 0;
    for (const auto& [stream, sent] : hosts[h].sent) {
      SCOPED_TRACE(hosts[h].name + " stream " + std::to_string(stream));
      const auto row = std::find_if(rows.begin(), rows.end(), [&](const json& r) {
        return r["host"] == hosts[h].name && integer(r["stream"]) == stream;
      });
      ASSERT_NE(row, rows.end());
      // One stream read, with its count: its sequence and its delays are the
      // capture's.
      const json report = reportOf(captureFile(h), {{stream, sent}}, stream);
      const json& sequence = report["sequence"];
      const json& delay = report["delay_us"];
      EXPECT_EQ(integer((*row)["records"]),
                sequence["received"].get<int64_t>() + sequence["duplicates"].get<int64_t>());
      EXPECT_EQ(integer((*row)["received"]), sequence["received"].get<int64_t>());
      EXPECT_EQ(integer((*row)["lost"]), sequence["lost"].get<int64_t>());
      EXPECT_EQ(integer((*row)["duplicates"]), sequence["duplicates"].get<int64_t>());
      EXPECT_EQ(integer((*row)["delay_p50_us"]), delay["p50"].get<int64_t>());
      EXPECT_EQ(integer((*row)["delay_p90_us"]), delay["p90"].get<int64_t>());
      EXPECT_EQ(integer((*row)["delay_p99_us"]), delay["p99"].get<int64_t>());
      EXPECT_EQ(integer((*row)["delay_max_us"]), delay["max"].get<int64_t>());
      EXPECT_EQ(report["strays"], 0);  // where the SQL's delays are the same
      records += integer((*row)["records"]).value_or(-1);
      // The figures side by side in the test's output: the SQL's, then
      // capture-report's.
      std::cout << hosts[h].name << " stream " << stream << ": SQL " << row->dump()
                << "\n  capture-report received " << sequence["received"] << " lost "
                << sequence["lost"] << " duplicates " << sequence["duplicates"] << " delay "
                << delay.dump() << "\n";
      ++compared;
    }
    EXPECT_EQ(records, whole["records"].get<int64_t>()) << hosts[h].name;
  }
  EXPECT_EQ(rows.size(), compared);
  // What the captures were made to show.
  const json lossy = reportOf(captureFile(1), hosts[1].sent, std::nullopt);
  EXPECT_GT(lossy["sequence"]["lost"].get<int64_t>(), 0);
  EXPECT_GT(lossy["sequence"]["duplicates"].get<int64_t>(), 0);
  EXPECT_LT(reportOf(captureFile(2), hosts[2].sent, std::nullopt)["delay_us"]["p50"].get<int64_t>(),
            0);
}

TEST_F(ClickHouse, PerHostAndMinuteTheFiguresAreCaptureReportsTimeline) {
  const std::vector<json> rows = query("per host and minute");
  for (std::size_t h = 0; h < hosts.size(); ++h) {
    SCOPED_TRACE(hosts[h].name);
    std::vector<json> mine;
    for (const json& row : rows) {
      if (row["host"] == hosts[h].name)
        mine.push_back(row);
    }
    const json report = reportOf(captureFile(h), hosts[h].sent, std::nullopt, true);
    // Received: each number's first copy, in the minute it arrived.
    std::map<uint64_t, int64_t> firstCopies;
    std::set<uint32_t> seen;
    for (const csvFields& row : [&] {
           std::string error;
           return parseCsv(hosts[h].csv, error).value_or(std::vector<csvFields>{});
         }()) {
      if (seen.insert(row.loggedWord).second)
        ++firstCopies[row.receiveTimeUs / kMinuteUs * kMinuteUs];
    }
    int64_t records = 0, received = 0, lost = 0;
    for (const json& row : mine) {
      const uint64_t minute = static_cast<uint64_t>(integer(row["minute_us"]).value_or(0));
      EXPECT_EQ(integer(row["received"]).value_or(0), firstCopies[minute]) << minute;
      records += integer(row["records"]).value_or(0);
      received += integer(row["received"]).value_or(0);
      lost += integer(row["lost"]).value_or(0);
    }
    EXPECT_EQ(records, report["records"].get<int64_t>());
    EXPECT_EQ(received, report["sequence"]["received"].get<int64_t>());
    EXPECT_EQ(lost, report["sequence"]["lost"].get<int64_t>());
    if (h == 0)
      continue;  // the real capture's rows start where it began, not on a minute
    // The synthetic captures begin on a minute: capture-report's rows are
    // the clock's minutes, row for row.
    const json& timeline = report["timeline"];
    ASSERT_EQ(mine.size(), timeline.size());
    for (std::size_t i = 0; i < mine.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(integer(mine[i]["minute_us"]), timeline[i]["start_us"].get<int64_t>());
      EXPECT_EQ(integer(mine[i]["records"]), timeline[i]["records"].get<int64_t>());
      EXPECT_EQ(integer(mine[i]["lost"]), timeline[i]["lost"].get<int64_t>());
      EXPECT_EQ(integer(mine[i]["delay_p99_us"]), timeline[i]["delay_p99_us"].get<int64_t>());
      std::cout << hosts[h].name << ": SQL " << mine[i].dump() << "\n  capture-report "
                << timeline[i]["start_us"] << " records " << timeline[i]["records"] << " lost "
                << timeline[i]["lost"] << " p99 " << timeline[i]["delay_p99_us"] << "\n";
    }
  }
}

TEST_F(ClickHouse, TheDatagramsLostOnOneHostThatAnotherReceived) {
  // From the captures themselves: each stream's numbers and who received them.
  std::map<std::pair<int, uint32_t>, std::set<std::string>> receivedOn;
  for (const fleetHost& host : hosts) {
    std::string error;
    for (const csvFields& row : parseCsv(host.csv, error).value_or(std::vector<csvFields>{}))
      receivedOn[{static_cast<int>(row.loggedWord >> 28), row.loggedWord & 0x0fffffffu}].insert(
          host.name);
  }
  using lostRow = std::tuple<int, uint32_t, std::vector<std::string>, std::vector<std::string>>;
  std::vector<lostRow> expected;
  for (const auto& [key, on] : receivedOn) {
    std::vector<std::string> lostOn;
    for (const fleetHost& host : hosts) {
      const auto count = host.sent.find(key.first);
      if (count != host.sent.end() && key.second < count->second && on.count(host.name) == 0)
        lostOn.push_back(host.name);
    }
    std::sort(lostOn.begin(), lostOn.end());
    if (!lostOn.empty())
      expected.emplace_back(key.first, key.second, lostOn,
                            std::vector<std::string>(on.begin(), on.end()));
  }
  ASSERT_GT(expected.size(), 300u);  // the lossy host's, at least

  std::vector<lostRow> found;
  for (const json& row : query("lost on one host that another received")) {
    std::vector<std::string> lostOn = row["lost_on"].get<std::vector<std::string>>();
    std::sort(lostOn.begin(), lostOn.end());
    found.emplace_back(static_cast<int>(integer(row["stream"]).value_or(-1)),
                       static_cast<uint32_t>(integer(row["number"]).value_or(-1)), lostOn,
                       row["received_on"].get<std::vector<std::string>>());
  }
  EXPECT_EQ(found, expected);
  std::cout << found.size() << " numbers lost on one host that another received, "
            << expected.size() << " from the captures\n";
}

}  // namespace
