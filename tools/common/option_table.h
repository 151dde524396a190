// The command lines of the tools as tables: each option one row (its long
// name, its short name, whether it takes a value, the forms its value may
// take, and how it is taken), read by getopt_long's frame, written once here.
// A value an option cannot take is refused as "invalid value "V" for --NAME
// (FORMS)", from its row.
#pragma once

#include <getopt.h>

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "messages.h"

template <typename Options>
struct optionRow {
  const char* name;        // the long name, without its dashes
  char shortName;          // 0: none
  bool takesValue;         // a value follows, in the next word or after '='
  const char* validForms;  // what a value may be, for the refusal of one that is not
  // Takes the value (empty without one) into the options; false when the
  // value is not one of the valid forms.
  bool (*take)(std::string_view value, Options& into);
  bool endsReading = false;  // the rest is not read (--help, --version)
};

// Sets chosen to the choice that value names; false when it names none.
template <typename Choice>
bool choose(std::string_view value,
            std::initializer_list<std::pair<std::string_view, Choice>> choices, Choice& chosen) {
  for (const auto& [name, choice] : choices) {
    if (value == name) {
      chosen = choice;
      return true;
    }
  }
  return false;
}

// Reads the options at the front of argv by the rows into options; leaves
// optind at the first operand. Returns an error text, empty when every
// option was taken.
template <typename Options>
std::string readOptions(int argc, char** argv, std::span<const optionRow<Options>> rows,
                        Options& options) {
  // getopt_long gives back kFirst + the row's place for a long option, and
  // the letter for a short one.
  constexpr int kFirst = 256;
  std::vector<option> longOptions;
  std::string shortOptions = ":";  // ':': a missing value is told from an unknown option
  for (std::size_t i = 0; i < rows.size(); ++i) {
    longOptions.push_back({rows[i].name, rows[i].takesValue ? required_argument : no_argument,
                           nullptr, kFirst + static_cast<int>(i)});
    if (rows[i].shortName != 0) {
      shortOptions += rows[i].shortName;
      shortOptions += rows[i].takesValue ? ":" : "";
    }
  }
  longOptions.push_back({nullptr, 0, nullptr, 0});
  opterr = 0;  // the messages are ours, with the tool's prefix
  optind = 0;  // from the start, each call
  for (int choice; (choice = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(),
                                         nullptr)) != -1;) {
    const std::string name = argv[optind - 1];
    // The option getopt_long speaks of, by its own name: a long one's row,
    // or the letter of a short one (a cluster such as -qn names its letter).
    const auto optionNamed = [&](int which) {
      return which >= kFirst ? "--" + std::string(rows[which - kFirst].name)
                             : std::string("-") + static_cast<char>(which);
    };
    if (choice == ':') {
      return optionNamed(optopt) + " needs a value";  // a known option, so no byte to quote
    }
    const optionRow<Options>* row = nullptr;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (choice == kFirst + static_cast<int>(i) ||
          (choice < kFirst && choice == rows[i].shortName)) {
        row = &rows[i];
      }
    }
    if (row == nullptr) {
      if (optopt >= kFirst) {  // a long option that takes no value, given one
        return optionNamed(optopt) + " takes no value";
      }
      if (optopt != 0) {
        return "unknown option " + quoted(optionNamed(optopt));
      }
      return "unknown option " + quoted(name.substr(0, name.find('=')));
    }
    const std::string_view value = optarg != nullptr ? optarg : "";
    if (!row->take(value, options)) {
      return "invalid value " + quoted(value) + " for --" + row->name + " (" + row->validForms +
             ")";
    }
    if (row->endsReading) {
      return "";
    }
  }
  return "";
}
