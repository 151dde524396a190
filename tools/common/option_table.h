// The command lines of the tools as tables: each option one row (its long
// name, its short name, whether it takes a value, the forms its value may
// take, and how it is taken), read by getopt_long's frame, written once here.
// A value an option cannot take is refused as "invalid value "V" for --NAME
// (FORMS)", from its row.
#pragma once

#include <getopt.h>

#include <algorithm>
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

// Whether a long option (its name, or a prefix that names one row alone, as
// getopt_long takes it) takes a value.
template <typename Options>
bool longOptionTakesValue(std::span<const optionRow<Options>> rows, std::string_view name) {
  const optionRow<Options>* prefixed = nullptr;
  int prefixes = 0;
  for (const optionRow<Options>& row : rows) {
    if (name == row.name) {
      return row.takesValue;
    }
    if (!name.empty() && std::string_view(row.name).starts_with(name)) {
      prefixed = &row;
      ++prefixes;
    }
  }
  return prefixes == 1 && prefixed->takesValue;
}

// Which words of argv are negative numbers ("-5"): a minus sign and a digit,
// before any "--" and not an option's value. getopt would call one an unknown
// option; where no option is a digit, it is an operand, for the operand's own
// check to say what is wrong with it ("invalid port "-5"").
template <typename Options>
std::vector<bool> negativeNumbers(int argc, char** argv, std::span<const optionRow<Options>> rows) {
  std::vector<bool> negative(static_cast<std::size_t>(argc), false);
  const auto rowOfLetter = [&](char letter) -> const optionRow<Options>* {
    for (const optionRow<Options>& row : rows) {
      if (row.shortName != 0 && row.shortName == letter) {
        return &row;
      }
    }
    return nullptr;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") {
      break;
    }
    if (word.size() < 2 || word[0] != '-') {
      continue;
    }
    if (word[1] == '-') {  // --name VALUE takes the next word
      const std::size_t equals = word.find('=');
      if (equals == std::string_view::npos && longOptionTakesValue(rows, word.substr(2))) {
        ++i;
      }
      continue;
    }
    if (word[1] >= '0' && word[1] <= '9' && rowOfLetter(word[1]) == nullptr) {
      negative[static_cast<std::size_t>(i)] = true;
      continue;
    }
    // A cluster of letters: the first that takes a value takes the rest of
    // the word, or the next word when it ends the word.
    for (std::size_t j = 1; j < word.size(); ++j) {
      const optionRow<Options>* row = rowOfLetter(word[j]);
      if (row == nullptr) {
        break;
      }
      if (row->takesValue) {
        i += j + 1 == word.size() ? 1 : 0;
        break;
      }
    }
  }
  return negative;
}

template <typename Options>
std::string readOptionWords(int argc, char** argv, std::span<const optionRow<Options>> rows,
                            Options& options);

// Reads the options at the front of argv by the rows into options; leaves
// optind at the first operand, the operands after it in the order given
// (negative numbers among them, as negativeNumbers says). Returns an error
// text, empty when every option was taken.
template <typename Options>
std::string readOptions(int argc, char** argv, std::span<const optionRow<Options>> rows,
                        Options& options) {
  const std::vector<bool> negative = negativeNumbers(argc, argv, rows);
  const std::vector<char*> given(argv, argv + argc);
  // getopt reads the other words, and puts its operands after its options.
  std::vector<char*> words;
  for (int i = 0; i < argc; ++i) {
    if (!negative[static_cast<std::size_t>(i)]) {
      words.push_back(argv[i]);
    }
  }
  const int read = static_cast<int>(words.size());
  words.push_back(nullptr);
  const std::string error = readOptionWords(read, words.data(), rows, options);
  // The operands in the order they were given, the negative numbers among them.
  const auto placeOf = [&](char* word) {
    return std::find(given.begin(), given.end(), word) - given.begin();
  };
  std::vector<char*> operands(words.begin() + optind, words.begin() + read);
  for (int i = 0; i < argc; ++i) {
    if (negative[static_cast<std::size_t>(i)]) {
      operands.push_back(argv[i]);
    }
  }
  std::stable_sort(operands.begin(), operands.end(),
                   [&](char* a, char* b) { return placeOf(a) < placeOf(b); });
  const int first = argc - static_cast<int>(operands.size());
  std::copy(words.begin(), words.begin() + optind, argv);
  std::copy(operands.begin(), operands.end(), argv + first);
  optind = first;
  return error;
}

// readOptions' getopt_long frame, over the words that are not negative numbers.
template <typename Options>
std::string readOptionWords(int argc, char** argv, std::span<const optionRow<Options>> rows,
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
        return "unknown option " + ::quoted(optionNamed(optopt));
      }
      return "unknown option " + ::quoted(name.substr(0, name.find('=')));
    }
    const std::string_view value = optarg != nullptr ? optarg : "";
    if (!row->take(value, options)) {
      return "invalid value " + ::quoted(value) + " for --" + row->name + " (" + row->validForms +
             ")";
    }
    if (row->endsReading) {
      return "";
    }
  }
  return "";
}
