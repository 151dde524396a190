/*
 * Turns option values into fields of reportOptions and builds the text of --help. Each row of
 * kOptions joins an option's name and the words for its valid values with a function that stores
 * the value and returns whether it is accepted; reportOptionRows hands the table out, and walking
 * the command line is left to whoever takes it. kFormatChoices stands above the table because the
 * --format row takes its c_str() while the table is initialised, and such variables in one file
 * are initialised in order of definition. reportUsage joins fixed text with words from the
 * formats' table.
 */
#include "report_options.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "number_forms.h"
#include "text_fields.h"

namespace {

// The usage is cut into separate literals where reportUsage inserts text made from the formats'
// table: the merge line after this one, and --format between the other two.
constexpr const char* kUsageOpening = "usage: capture-report [options] <server<run id>.csv>...\n";
// Then the merge's usage, from the formats' table.
constexpr const char* kUsageBeforeFormats =
    "The figures of captures: records, receive times and rate, and for a loadgen\n"
    "stream loss and loss periods, reordering, duplicates, one-way delay, delay\n"
    "variation and jitter. A file named - is standard input; with several files,\n"
    "each is reported, then the total. Counts take k or K (a thousand) and M (a\n"
    "million); times take us, ms, s, m (minutes) or h, and a bare number is seconds.\n"
    "  --sequence MODE    what column 1 holds: streams (loadgen's: a stream in the\n"
    "                     top four bits, a 28-bit number below; the default), counter\n"
    "                     (a plain 32-bit counter) or none\n"
    "  --send-time UNIT   what column 2 holds: us (send time in microseconds since\n"
    "                     the epoch; the default), ns (in nanoseconds) or none\n"
    "                     (no time); by default each is taken as loadgen's unless\n"
    "                     the columns plainly hold something else\n"
    "  --sent N           the sender sent N datagrams a stream, numbered from 0 (as\n"
    "                     loadgen's summary says): losses after the last arrival count\n"
    "  --sent FIRST+N     numbered from FIRST, in plain digits (a counter that does\n"
    "                     not start at 0)\n"
    "  --sent K=N         stream K sent N (repeat for several streams; K=FIRST+N too)\n"
    "  --stream K[,K...]  read only these streams (0 to 15); the others' records are\n"
    "                     counted as not read, and in no other figure\n"
    "  --interval T       a timeline too: a row every T of receive time (1s, 500ms;\n"
    "                     1us or more)\n"
    "  --steps FILE       the capture is of a rate sweep, whose steps FILE gives\n"
    "                     (loadgen --sweep --format json's summary): a table of the\n"
    "                     steps and the highest rate without loss\n"
    "  --loss-bound P     the loss ratio a step may keep and still count as without\n"
    "                     loss, from 0 (the default) to below 1, as in 0.001\n";
// Then --format, from the formats' table.
constexpr const char* kUsageAfterFormats =
    "  --plot FILE        draw delay, rate and loss over time with gnuplot, as the\n"
    "                     end of FILE says: .png, .svg or .pdf (one capture; a row\n"
    "                     a second unless --interval says otherwise)\n"
    "  --label NAME       the host the captures were made on, in the JSON and the\n"
    "                     metrics formats (default: this host's name)\n"
    "  --merge            the files are JSON documents of capture-report: their\n"
    "                     captures' total, as if their CSVs were read together\n"
    "                     (text, or json that merges again)\n"
    "  --jobs N           read N files at once (default: one a file, up to the CPUs\n"
    "                     this process may use)\n"
    "  -h, --help         this text\n"
    "  --version          the version\n"
    "Without a file, and with standard input not a terminal, reads standard input.\n";

// --sent N, FIRST+N, K=N or K=FIRST+N, into the settings.
bool takeSent(std::string_view value, reportOptions& parsed) {
  // Splits at the equals sign first, then looks for a plus in what follows. 3=100+2M gives stream
  // 3, first number 100 and a count of 2000000; a bare 2M has neither sign and leaves count.first
  // at its default.
  const std::size_t equals = value.find('=');
  const bool named = equals != std::string_view::npos;
  const std::string_view countText = named ? value.substr(equals + 1) : value;
  const std::size_t plus = countText.find('+');
  sentCount count;
  uint32_t stream = 0;
  // N is a count, in the syntax of counts (2M); FIRST is the sender's number
  // itself, in plain digits.
  if (!parseWholeAmount(countText.substr(plus == std::string_view::npos ? 0 : plus + 1),
                        count.count) ||
      (plus != std::string_view::npos &&
       (!parseNumber(countText.substr(0, plus), count.first) || count.first > UINT32_MAX)) ||
      (named && (!parseNumber(value.substr(0, equals), stream) || stream >= kStreams))) {
    // Everything was parsed into locals, so a refused value leaves the settings as they were.
    return false;
  }
  if (named) {
    // The range check above keeps this index below kStreams. A second --sent for the same stream
    // replaces the first, and counts given for other streams stay.
    parsed.settings.sentByStream[stream] = count;
  } else {
    parsed.settings.sentByEachStream = count;
  }
  return true;
}
// --format's valid forms: every word.
const std::string kFormatChoices = formatWords(false);

// capture-report's options, a row each.
const optionRow<reportOptions> kOptions[] = {
    {"sequence", 0, true, "streams, counter or none",
     [](std::string_view value, reportOptions& o) {
       // The words here, in the row's hint and in kUsageBeforeFormats are separate literals, so a
       // new mode has to be added to all three.
       return choose(value,
                     {{"streams", sequenceMode::streams},
                      {"counter", sequenceMode::counter},
                      {"none", sequenceMode::none}},
                     o.settings.sequence);
     }},
    {"send-time", 0, true, "us, ns or none",
     [](std::string_view value, reportOptions& o) {
       return choose(value,
                     {{"us", sendTimeMode::microseconds},
                      {"ns", sendTimeMode::nanoseconds},
                      {"none", sendTimeMode::none}},
                     o.settings.sendTime);
     }},
    {"sent", 0, true,
     "a count N or FIRST+N, the sender's first number in plain digits and its count; K=N or "
     "K=FIRST+N for stream K from 0 to 15; N takes k or K (a thousand) and M (a million), as in "
     "2M",
     takeSent},
    {"stream", 0, true, "stream numbers from 0 to 15, a comma apart, as in 0,3",
     [](std::string_view value, reportOptions& o) {
       // One bit a stream: 0,3 sets bits 0 and 3, which makes 9. A stream named twice sets the
       // same bit again.
       uint32_t streams = 0;
       for (std::size_t at = 0;;) {
         const std::size_t comma = value.find(',', at);
         uint32_t id = 0;
         // For the last number comma is npos, and npos - at is still longer than what remains, so
         // substr takes the rest. The check against kStreams also has to come before the shift
         // below, which needs an id smaller than the mask's width.
         if (!parseNumber(value.substr(at, comma - at), id) || id >= kStreams) {
           return false;
         }
         streams |= uint32_t{1} << id;
         if (comma == std::string_view::npos) {
           break;
         }
         at = comma + 1;
       }
       // Assigned only once the whole list has parsed; a repeated --stream replaces the earlier
       // set rather than adding to it.
       o.settings.streamsRead = streams;
       return true;
     }},
    {"interval", 0, true,
     "a time of 1us or more: a number with us, ms, s, m (minutes) or h, seconds when bare, as "
     "in 500ms or 1m",
     [](std::string_view value, reportOptions& o) {
       double seconds = 0;
       // Written as a negated range so that a NaN, for which both comparisons are false, is
       // refused too. The lower bound keeps the stored interval from rounding to 0, which stands
       // for no timeline.
       if (!parseTime(value, seconds) || !(seconds >= 1e-6 && seconds <= 1e9)) {
         return false;
       }
       // Rounded, not truncated, since a decimal fraction may land just under the whole
       // microsecond. 500ms is 0.5 seconds and becomes 500000.
       o.settings.intervalUs = static_cast<uint64_t>(std::llround(seconds * 1e6));
       return true;
     }},
    {"steps", 0, true, "the file of loadgen's JSON summary of a sweep",
     [](std::string_view value, reportOptions& o) {
       o.stepsFile = value;
       return !value.empty();
     }},
    {"loss-bound", 0, true, "a ratio from 0 to below 1, as in 0.001",
     [](std::string_view value, reportOptions& o) {
       double bound = 0;
       // strtod reads up to a terminating null, which a string_view does not promise, hence the
       // copy.
       const std::string text(value);
       char* end = nullptr;
       // end must reach the end of the text, so 0.001x is refused at the x. strtod also skips
       // leading white space and accepts nan, which is why the first character and the range are
       // checked as well.
       bound = std::strtod(text.c_str(), &end);
       if (text.empty() || end != text.c_str() + text.size() || !(bound >= 0 && bound < 1) ||
           std::isspace(static_cast<unsigned char>(text[0])) != 0) {
         return false;
       }
       // lossBound is optional, so an explicit 0 can still be told from no --loss-bound.
       o.lossBound = bound;
       return true;
     }},
    {"format", 0, true, kFormatChoices.c_str(),
     [](std::string_view value, reportOptions& o) {
       for (const outputFormat& format : outputFormats()) {
         if (value == format.word) {
           // Keeps a pointer to the table's row, not a copy. An unknown word leaves the earlier
           // choice in place.
           o.format = &format;
           return true;
         }
       }
       return false;
     }},
    {"plot", 0, true, "a file name ending in .png, .svg or .pdf",
     [](std::string_view value, reportOptions& o) {
       // Takes any value: the ending is judged by plotFormatOf when plotTimeline runs.
       o.plotPath = value;
       return true;
     }},
    {"label", 0, true, "a name for the host the captures were made on, not empty",
     [](std::string_view value, reportOptions& o) {
       o.label = value;
       // An empty label already means the host's name, so it cannot be given as a name of its own.
       return !value.empty();
     }},
    {"merge", 0, false, nullptr, [](std::string_view, reportOptions& o) { return o.merge = true; }},
    {"jobs", 0, true, "threads, 1 to 1024",
     [](std::string_view value, reportOptions& o) {
       // 0 is refused because in jobs it stands for the default, one thread a file up to the CPUs.
       return parseNumber(value, o.jobs) && o.jobs != 0 && o.jobs <= 1024;
     }},
    {"help", 'h', false, nullptr, [](std::string_view, reportOptions& o) { return o.help = true; },
     true},
    {"version", 0, false, nullptr,
     [](std::string_view, reportOptions& o) { return o.version = true; }, true},
};

}  // namespace

std::span<const optionRow<reportOptions>> reportOptionRows() {
  // The span views a table of static duration, so it stays valid while the program runs.
  return kOptions;
}

// The usage: the merge's line and --format's text from the formats' rows,
// --format's wrapped to the width of the others.
std::string reportUsage() {
  std::string text = kUsageOpening;
  // The seven leading spaces are the width of "usage: ", which lines the two commands up.
  text += "       capture-report --merge [--format " + formatWords(true, "|", "|") +
          "] <document.json>...\n";
  text += kUsageBeforeFormats;
  const std::string words = formatUsageWords();
  // Twenty characters, as in the continuation line below; the space added before each word makes
  // 21, where the other options' text starts.
  std::string line = "  --format F        ";
  std::size_t at = 0;
  while (at < words.size()) {
    std::size_t end = words.find(' ', at);
    if (end == std::string::npos) {
      // The last word has no space after it; taking the size as its end puts at past the end and
      // stops the loop.
      end = words.size();
    }
    const std::string_view word(words.data() + at, end - at);
    // The 1 is the space before the word. After 74 characters a word of four makes 79 and stays,
    // while one of five starts a new line.
    if (line.size() + 1 + word.size() > 79) {
      text += line + "\n";
      line = "                    ";
    }
    line += ' ';
    line += word;
    at = end + 1;
  }
  // The loop writes a line out only when the next word overflows it, so the last one is still
  // pending here.
  text += line + "\n";
  return text + kUsageAfterFormats;
}
