#include "number_forms.h"

namespace {

// A decimal number of digits and a fraction after a point: digits / 10^places.
// At most 18 digits, so that it fits.
bool parseDecimal(std::string_view text, uint64_t& digits, int& places) {
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  if (whole.empty() || (point != std::string_view::npos && fraction.empty()) ||
      whole.size() + fraction.size() > 18) {
    return false;
  }
  digits = 0;
  for (const std::string_view part : {whole, fraction}) {
    for (const char c : part) {
      if (c < '0' || c > '9') {
        return false;
      }
      digits = digits * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  places = static_cast<int>(fraction.size());
  return true;
}

// Takes a k, K or M off the end of text: the factor it stands for, 1 for none.
uint64_t takeFactor(std::string_view& text) {
  if (text.empty()) {
    return 1;
  }
  const char last = text.back();
  const uint64_t factor = last == 'k' || last == 'K' ? 1000 : last == 'M' ? 1'000'000 : 1;
  if (factor != 1) {
    text.remove_suffix(1);
  }
  return factor;
}

uint64_t powerOfTen(int places) {
  uint64_t power = 1;
  for (int i = 0; i < places; ++i) {
    power *= 10;
  }
  return power;
}

}  // namespace

bool parseAmount(std::string_view text, double& value) {
  const uint64_t factor = takeFactor(text);
  uint64_t digits = 0;
  int places = 0;
  if (!parseDecimal(text, digits, places)) {
    return false;
  }
  value = static_cast<double>(digits) * static_cast<double>(factor) /
          static_cast<double>(powerOfTen(places));
  return true;
}

bool parseWholeAmount(std::string_view text, uint64_t& value) {
  const uint64_t factor = takeFactor(text);
  uint64_t digits = 0;
  int places = 0;
  // digits * factor fits: at most 18 digits and a factor of 10^6 would not,
  // so the product is checked against its bound first.
  if (!parseDecimal(text, digits, places) || digits > UINT64_MAX / factor) {
    return false;
  }
  const uint64_t scaled = digits * factor;
  const uint64_t divisor = powerOfTen(places);
  if (scaled % divisor != 0) {
    return false;
  }
  value = scaled / divisor;
  return true;
}

bool parseTime(std::string_view text, double& seconds) {
  double unit = 1;
  if (text.ends_with("us") || text.ends_with("ms")) {
    unit = text.ends_with("us") ? 1e-6 : 1e-3;
    text.remove_suffix(2);
  } else if (!text.empty() && (text.back() == 's' || text.back() == 'm' || text.back() == 'h')) {
    unit = text.back() == 's' ? 1 : text.back() == 'm' ? 60 : 3600;
    text.remove_suffix(1);
  }
  uint64_t digits = 0;
  int places = 0;
  if (!parseDecimal(text, digits, places)) {
    return false;
  }
  seconds = static_cast<double>(digits) / static_cast<double>(powerOfTen(places)) * unit;
  return true;
}
