#include "csv_export.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "record_store.h"
#include "test_files.h"

namespace {

// The export's progress on a terminal: the first line two seconds after the
// start, then one a second; after a stall of several seconds one line, not
// one for each second missed.
TEST(ExportProgress, FirstAfterTwoSecondsThenEverySecondAndNoBurstAfterAStall) {
  constexpr int64_t s = 1'000'000'000;
  exportProgress progress = startExportProgress(10 * s);
  const struct {
    int64_t nowNs;
    bool due;
  } looks[] = {{10 * s, false},     {12 * s - 1, false}, {12 * s, true}, {12 * s + 1, false},
               {13 * s - 1, false}, {13 * s, true},      {20 * s, true}, {20 * s + 1, false},
               {21 * s - 1, false}, {21 * s, true}};
  for (const auto& look : looks) {
    EXPECT_EQ(progressDue(progress, look.nowNs), look.due) << "at " << look.nowNs << " ns";
  }
}

TEST(CsvFileName, IdVerbatimBetweenServerAndCsv) {
  EXPECT_EQ(csvFileName("run1"), "serverrun1.csv");
  EXPECT_EQ(csvFileName(""), "server.csv");
  EXPECT_EQ(csvFileName("a b/c"), "servera b/c.csv");
}

// A store of its own and a file name in a directory of its own, removed with
// everything in it.
class CsvFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(reserveStore(store, 1 << 20)); }
  void TearDown() override { releaseStore(store); }
  void append(const capturedRecord& record) { ASSERT_TRUE(appendCopy(store, record)); }
  std::string contents() const { return readFile(fileName); }
  tempDirectory dir;
  const std::string directory = dir.path();
  const std::string fileName = dir.file("serverx.csv");
  recordStore store;
};

TEST_F(CsvFile, PlaceIsCheckedWithoutCreatingOrChangingTheFile) {
  const std::string subdirectory = directory + "/sub";
  const std::string fifo = directory + "/fifo.csv";
  ASSERT_EQ(mkdir(subdirectory.c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(fileName) << "kept\n";
  struct {
    std::string name;
    int error;
  } const cases[] = {
      {fileName, 0},                           // an earlier run's file
      {directory + "/new.csv", 0},             // a new file
      {fifo, 0},                               // taken as it is, never opened
      {"/dev/full", 0},                        // opens; fails only when written
      {directory + "/missing/x.csv", ENOENT},  // no such directory
      {subdirectory, EISDIR},                  // a directory of that name
      {directory + "/" + std::string(300, 'i'), ENAMETOOLONG},
      {fileName + "/x.csv", ENOTDIR},  // a file where a directory should be
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkCsvFilePlace(c.name.c_str()), c.error) << c.name;
  }
  EXPECT_EQ(contents(), "kept\n");
  EXPECT_FALSE(std::ifstream(directory + "/new.csv").good());
}

TEST_F(CsvFile, EmptyStoreGivesAnEmptyFile) {
  ASSERT_EQ(writeCsvFile(fileName.c_str(), store).error, 0);
  std::ifstream in(fileName, std::ios::binary);
  ASSERT_TRUE(in.good());
  EXPECT_EQ(contents(), "");
}

TEST_F(CsvFile, ReplacesAnEarlierFileWithTheRecordsInOrder) {
  std::ofstream(fileName) << std::string(1000, 'x') << "\n";
  append(makeRecord(3, 30, 300));
  append(makeRecord(1, 10, 100));
  append(makeRecord(3, 30, 300));  // duplicates are kept
  ASSERT_EQ(writeCsvFile(fileName.c_str(), store).error, 0);
  EXPECT_EQ(contents(), "3,30,300\n1,10,100\n3,30,300\n");
}

TEST_F(CsvFile, MissingDirectoryIsReported) {
  const std::string inMissing = directory + "/missing/serverx.csv";
  EXPECT_EQ(writeCsvFile(inMissing.c_str(), store).error, ENOENT);
}

TEST_F(CsvFile, FullDeviceIsReported) {
  append(makeRecord(1, 2, 3));
  const csvWriteResult written = writeCsvFile("/dev/full", store);
  EXPECT_EQ(written.error, ENOSPC);
  EXPECT_EQ(written.linesWritten, 0u);
}

TEST_F(CsvFile, FileSizeLimitLeavesOnlyWholeLines) {
  for (uint32_t i = 0; i < 10; ++i) {
    append(makeRecord(i, 1000 + i, 2000 + i));  // 12 bytes a line
  }
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limit = saved;
  limit.rlim_cur = 50;  // four lines and a part of the fifth
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const csvWriteResult written = writeCsvFile(fileName.c_str(), store);
  setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_EQ(written.error, EFBIG);
  EXPECT_EQ(written.linesWritten, 4u);
  EXPECT_EQ(contents(), "0,1000,2000\n1,1001,2001\n2,1002,2002\n3,1003,2003\n");
}

}  // namespace
