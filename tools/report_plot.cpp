#include "report_plot.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

extern char** environ;

namespace {

// gnuplot's script: the timeline as an inline data block of numbers, so that
// nothing from the command line or the CSV ever reaches gnuplot as text. The
// PNG goes to gnuplot's standard output.
std::string plotScript(const captureFigures& capture) {
  const bool delay = capture.noDelay.empty();
  const bool sequence = capture.noSequence.empty();
  std::string script =
      "set terminal pngcairo size 1200,800 font ',10'\n"
      "$timeline << EOD\n";
  char line[200];
  for (const timelineRow& row : capture.timeline) {
    const auto shown = [&](const std::optional<int64_t>& v) {
      return delay && v ? std::to_string(*v) : std::string("NaN");
    };
    const std::optional<double> rate = rowRate(row);
    // Columns: offset, p50, p99, rate (over the row's own length), lost, partial.
    std::snprintf(line, sizeof line, "%.6f %s %s %s %" PRIu64 " %d\n",
                  rowOffsetSeconds(capture, row), shown(row.delayP50Us).c_str(),
                  shown(row.delayP99Us).c_str(), rate ? std::to_string(*rate).c_str() : "NaN",
                  sequence ? row.lost : 0, row.partial ? 1 : 0);
    script += line;
  }
  script +=
      "EOD\n"
      "set grid\n"
      "set lmargin 12\n"
      "set rmargin 10\n"
      "set key top left\n"
      "set xlabel 'seconds since the first receive'\n";
  if (delay) {
    script +=
        "set multiplot layout 2,1\n"
        "set ylabel 'one-way delay (us)'\n"
        "plot $timeline using 1:2 with linespoints pt 7 ps 0.3 title 'delay p50', \\\n"
        "     $timeline using 1:3 with linespoints pt 7 ps 0.3 title 'delay p99', \\\n"
        "     $timeline using 1:($5 > 0 ? $3 : 1/0) with points pt 9 ps 1.2 lc 'red' "
        "title 'interval with loss'\n";
  }
  script +=
      "set ylabel 'datagrams/s'\n"
      "set yrange [0:*]\n"
      "set y2label 'lost'\n"
      "set y2range [0:*]\n"
      "set y2tics\n"
      "plot $timeline using 1:($6 == 0 ? $4 : 1/0) with linespoints pt 7 ps 0.3 title 'rate', \\\n"
      "     $timeline using 1:($6 != 0 ? $4 : 1/0) with points pt 6 ps 1.5 lc 'black' "
      "title 'rate of the last, partial interval', \\\n"
      "     $timeline using 1:5 axes x1y2 with impulses lw 2 lc 'red' title 'lost'\n";
  if (delay) {
    script += "unset multiplot\n";
  }
  return script;
}

std::string systemError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Runs gnuplot with script on its standard input and out as its standard
// output; returns an error text, empty on success.
std::string runGnuplot(const std::string& script, int out) {
  int toGnuplot[2];
  if (pipe2(toGnuplot, O_CLOEXEC) != 0) {
    return systemError("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toGnuplot[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  char name[] = "gnuplot";
  char* const argv[] = {name, nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, name, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(toGnuplot[0]);
  if (spawned != 0) {
    close(toGnuplot[1]);
    return spawned == ENOENT
               ? "--plot needs gnuplot, which is not on the PATH (Debian: gnuplot-nox; "
                 "tools/install-deps installs it)"
               : "gnuplot: " + std::string(std::strerror(spawned));
  }
  // gnuplot may stop reading early, on an error of its own: that is told by
  // its status, not by a SIGPIPE here.
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &before);
  for (std::size_t done = 0; done < script.size();) {
    const ssize_t n = write(toGnuplot[1], script.data() + done, script.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  close(toGnuplot[1]);
  sigaction(SIGPIPE, &before, nullptr);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "gnuplot failed (status " +
           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "): no plot written";
  }
  return "";
}

}  // namespace

std::string plotTimeline(const captureFigures& capture, const std::string& path) {
  if (!capture.timelineLeftOut.empty()) {
    return "no plot: " + capture.timelineLeftOut;
  }
  if (capture.timeline.empty()) {
    return "no plot: the capture has no records";
  }
  std::string temporary = path + ".XXXXXX";
  const int out = mkostemp(temporary.data(), O_CLOEXEC);
  if (out < 0) {
    return systemError(path);
  }
  // mkostemp makes the file private; a plot is as readable as any new file.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(out, 0666 & ~mask);
  std::string error = runGnuplot(plotScript(capture), out);
  if (error.empty() && fsync(out) != 0) {
    error = systemError(path);
  }
  if (close(out) != 0 && error.empty()) {
    error = systemError(path);
  }
  if (error.empty() && rename(temporary.c_str(), path.c_str()) != 0) {
    error = systemError(path);
  }
  if (!error.empty()) {
    unlink(temporary.c_str());
  }
  return error;
}
