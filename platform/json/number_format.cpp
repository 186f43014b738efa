#include "platform/json/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace json::detail {
namespace {

// value = (negative ? -1 : 1) * digits * 10^exponent, digits the shortest that round-trip.
struct Decimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

Decimal shortest(double value) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));  // "-1.2345e+20"
  Decimal d;
  if (!s.empty() && s.front() == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') d.digits.push_back(c);
  const int sci = std::atoi(std::string(s.substr(e + 1)).c_str());
  d.exponent = sci - static_cast<int>(d.digits.size()) + 1;
  return d;
}

// Plain decimal notation while it stays short; with `exponent_allowed`, exponent notation
// beyond 16 integer digits or below 0.0001.
std::string layout(double value, bool exponent_allowed) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  const Decimal d = shortest(value);
  const int length = static_cast<int>(d.digits.size());
  const int k = d.exponent;
  const int kk = length + k;  // 10^(kk-1) <= |value| < 10^kk
  const bool plain_large = !exponent_allowed || kk <= 16;
  const bool plain_small = !exponent_allowed || kk > -5;
  std::string out = d.negative ? "-" : "";
  if (k >= 0 && plain_large) {
    out += d.digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && plain_large) {
    out += d.digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(kk));
  } else if (kk <= 0 && plain_small) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += d.digits;
  } else {
    out += d.digits[0];
    if (length > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

std::string format_double(double value) { return layout(value, true); }

std::string format_double_plain(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return layout(value, false);
}

}  // namespace json::detail
