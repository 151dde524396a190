// The interrupt that ends capturing, and the export of every captured record to
// the CSV file named from the run id.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>

#include "capture_record.h"
#include "interrupt_flag.h"

// Handler for SIGINT. It records the signal and shuts the capture socket down for
// reading. The shutdown is what makes the interrupt race-free: a receive blocked
// on an empty queue returns at once, and so does one that starts after the
// signal, however late after the loop's check of interruptSignal it comes.
void signalHandler(int signalNumber);

// Names the socket that signalHandler shuts down; called as soon as it exists.
void setInterruptSocket(int socketFd);

// Ignores the two signals whose default action would end the process before
// the export is complete, SIGPIPE and SIGXFSZ; called before anything is
// written, so that not even the first message can end the process.
void ignoreOutputSignals();

// Installs signalHandler for SIGINT, with automatic restart of the calls it
// interrupts: a console write, the open of a FIFO or a write of the file goes
// on where it was, so a further Ctrl-C cuts nothing short, and a receive that
// it interrupts starts again on the shut-down socket, which ends it at once.
// Returns 0, or the errno of the platform's refusal.
int installInterruptHandler();

// "server" + id + ".csv", the id verbatim.
std::string csvFileName(const std::string& runId);

// Whether the export will be able to create or replace the named file: its
// directory exists and takes a new file, the name fits, or the file exists and
// opens for writing (a FIFO is taken as it is: opening it would wait for its
// reader). Tried rather than worked out from permission bits, so that ACLs and
// read-only filesystems count; neither creates nor changes the file. Returns
// 0, or the errno that the export's open would most likely meet.
int checkCsvFilePlace(const char* fileName);

struct csvWriteResult {
  int error = 0;                 // 0, or the errno of the first failure (open, write, close)
  std::size_t linesWritten = 0;  // the whole lines that reached the file
};

// The progress of a long export, for a terminal: nothing in its first two
// seconds, then about once a second a line saying how far it has come, so
// that an export of hundreds of millions of lines is not taken for a hang.
struct exportProgress {
  int64_t nextNs = 0;  // when the next line is due, on the monotonic clock
};
constexpr int64_t kProgressFirstNs = 2'000'000'000;
constexpr int64_t kProgressEveryNs = 1'000'000'000;
// How many lines the export writes between two looks at the clock: some
// milliseconds' worth, so the look costs nothing next to the writes.
constexpr std::size_t kProgressStrideLines = 8192;

// A progress whose first line is due kProgressFirstNs after startNs.
exportProgress startExportProgress(int64_t startNs);

// Whether a progress line is due at nowNs; when one is, the next is due
// kProgressEveryNs later.
bool progressDue(exportProgress& progress, int64_t nowNs);

// Writes the store to the named file, created or truncated, one write per
// line. After a failed write the file is cut back to the lines written whole.
// With a progress, prints its lines on standard error as they fall due.
csvWriteResult writeCsvFile(const char* fileName, const recordStore& store,
                            exportProgress* progress = nullptr);

// The export as the user sees it: the two messages on standard output and, if
// the file could not be written, one line on standard error saying why and how
// many of the lines reached it. Returns true when the file was written completely.
// When standard error is a terminal, a long export shows its progress there,
// and whatever standard error says after "starting csv write" stands on a
// line of its own (noteOpenLine).
bool exportCapture(const recordStore& store, const std::string& runId);
