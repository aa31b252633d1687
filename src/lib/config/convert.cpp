/*
 * Turns scalar configuration values into integers, booleans, texts and nanosecond counts. The To
 * functions switch on the node's kind: a value that is already typed is converted directly, while
 * a text goes through the matching Parse function. ParseInteger and ParseDuration both build an
 * unsigned magnitude first and apply the sign last, checking the range before each step that could
 * leave it. Failures come back as messages that show the offending value, and no state is kept
 * between calls.
 */
#include "config/convert.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kestrel::config {
namespace {

// One more than the largest int64_t, so a magnitude held in uint64_t can reach the smallest
// negative value before its sign is applied.
constexpr uint64_t kInt64Magnitude = uint64_t{1} << 63;  // |INT64_MIN|

// 99 is above every base in use, so a character that is no digit fails the caller's comparison
// with the base, just as '8' does in octal.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// Converts a span of nanoseconds held in a double, truncating toward zero.
Converted<int64_t> truncateToInt64(double value, const Node& node) {
  // Both bounds are powers of two and therefore exact as doubles. The upper one is excluded
  // because 2^63 is already one past the largest int64_t. Casting a value outside this range, or a
  // NaN, would be undefined behaviour.
  if (!std::isfinite(value) || value < -9223372036854775808.0 || value >= 9223372036854775808.0) {
    return std::unexpected(fmt::format("number {} out of range", DescribeValue(node)));
  }
  return static_cast<int64_t>(value);
}

// A number taken as it is (a fraction truncated), or a text in the form that
// `parseText` reads.
Converted<int64_t> numberOrText(const Node& node, Converted<int64_t> (*parseText)(std::string_view),
                                std::string_view what) {
  // Booleans, null, lists and mappings are refused, so true does not become 1 here, although
  // ToText does write it as "1".
  switch (node.kind) {
    case Node::Kind::kInt: return node.integer;
    case Node::Kind::kFloat: return truncateToInt64(node.number, node);
    case Node::Kind::kText: return parseText(node.text);
    default: return std::unexpected(fmt::format("cannot use {} as {}", DescribeValue(node), what));
  }
}

// The shortest digits that read back to the same number, written without an
// exponent: "1.5", "100000000000000000000", "0.00000012345". {fmt} finds the
// digits; libstdc++'s floating-point to_chars would too, but it is the one
// piece of the service that needs libm, a library it otherwise never loads.
std::string shortestFixed(double x) {
  std::string text = fmt::format("{}", x);  // "1.5", "1e+20", "-1.2345e-07", "inf", "nan"
  // "inf" and "nan" contain no 'e' and are returned as they are, like numbers already written
  // without an exponent.
  const std::size_t e = text.find('e');
  if (e == std::string::npos) return text;
  const bool negative = text.front() == '-';
  std::string digits = text.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
  // Position of the decimal point counted from the left of the bare digits; without a dot it
  // stands after the last one. For "-1.2345e-07" the digits are 12345 and the point moves from 1
  // to -6, which puts six zeros after "0." and gives "-0.00000012345". For "1e+20" it moves from 1
  // to 21, so twenty zeros follow the 1.
  long point = static_cast<long>(digits.size());
  if (const std::size_t dot = digits.find('.'); dot != std::string::npos) {
    digits.erase(dot, 1);
    point = static_cast<long>(dot);
  }
  point += std::strtol(text.c_str() + e + 1, nullptr, 10);
  const auto size = static_cast<long>(digits.size());
  std::string out = negative ? "-" : "";
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= size) {
    out += digits + std::string(static_cast<std::size_t>(point - size), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

std::string DescribeValue(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kText: return fmt::format("{:?}", node.text);
    case Node::Kind::kList: return "a list";
    case Node::Kind::kMap: return "a mapping";
    case Node::Kind::kNull: return "null";
    default: return node.text;
  }
}

Converted<int64_t> ParseInteger(std::string_view text) {
  if (text.empty()) return 0;
  // Captures the whole input, so the message shows it complete even after `rest` has lost its sign
  // and prefix.
  const auto invalid = [text] { return std::unexpected(fmt::format("invalid integer {:?}", text)); };

  std::string_view rest = text;
  bool negative = false;
  if (rest.front() == '+' || rest.front() == '-') {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  unsigned base = 10;
  // A lone "0" stays decimal. "017" keeps its leading zero and reads as 15, "08" fails on the 8,
  // and "0x" alone leaves nothing and is refused below.
  if (rest.size() >= 2 && rest[0] == '0') {
    switch (rest[1]) {
      case 'x': case 'X': base = 16; rest.remove_prefix(2); break;
      case 'b': case 'B': base = 2; rest.remove_prefix(2); break;
      case 'o': case 'O': base = 8; rest.remove_prefix(2); break;
      default: base = 8; break;  // the leading 0 is itself an octal digit
    }
  }
  if (rest.empty()) return invalid();

  const uint64_t limit = negative ? kInt64Magnitude : kInt64Magnitude - 1;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    // The base prefix is already gone, so "0x_1F" is refused for its leading underscore while
    // "1_000" gives 1000.
    if (c == '_') {
      // Only a single underscore with a digit on each side.
      if (i == 0 || i + 1 == rest.size() || rest[i - 1] == '_' || rest[i + 1] == '_') return invalid();
      continue;
    }
    const auto digit = static_cast<unsigned>(digitValue(c));
    if (digit >= base) return invalid();
    // Checks the multiplication and addition before doing them, so the magnitude cannot wrap. For
    // "9223372036854775808" the last step compares 922337203685477580 with (limit - 8) / 10 =
    // 922337203685477579 and reports overflow. The loop still runs on, so that a bad character
    // later in the text is reported as invalid rather than out of range.
    if (magnitude > (limit - digit) / base) overflow = true;
    if (!overflow) magnitude = magnitude * base + digit;
  }
  if (overflow) return std::unexpected(fmt::format("integer {:?} out of range", text));
  // The magnitude 2^63 has no positive int64_t to negate, so the minimum is returned directly.
  if (negative) return magnitude == kInt64Magnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

Converted<bool> ParseBool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  if (text.empty()) return false;
  for (auto t : kTrue) {
    if (text == t) return true;
  }
  for (auto f : kFalse) {
    if (text == f) return false;
  }
  return std::unexpected(fmt::format("invalid boolean {:?}", text));
}

// Reads pairs of number and unit and adds them up: "1h1.5m" is 3600000000000 + 90000000000
// nanoseconds. The sign covers the whole sum, so "-1m30s" is minus 90 seconds.
Converted<int64_t> ParseDuration(std::string_view text) {
  const auto invalid = [text] { return std::unexpected(fmt::format("invalid duration {:?}", text)); };
  const auto outOfRange = [text] { return std::unexpected(fmt::format("duration {:?} out of range", text)); };
  struct Unit {
    std::string_view name;
    uint64_t nanoseconds;
  };
  static constexpr std::array<Unit, 8> kUnits = {{{"ns", 1},
                                                  {"us", 1000},
                                                  {"\u00b5s", 1000},  // micro sign
                                                  {"\u03bcs", 1000},  // Greek mu
                                                  {"ms", 1000000},
                                                  {"s", 1000000000},
                                                  {"m", 60000000000},
                                                  {"h", 3600000000000}}};

  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Zero alone needs no unit, with or without a sign. An empty text or a bare sign is an error,
  // unlike the empty text in ParseInteger.
  if (s == "0") return 0;
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    // Can only fail on the first round: the unit scan below stops at a digit, a point or the end.
    if (s.front() != '.' && !isDecimalDigit(s.front())) return invalid();
    // Whole part.
    uint64_t whole = 0;
    std::size_t wholeDigits = 0;
    while (wholeDigits < s.size() && isDecimalDigit(s[wholeDigits])) {
      const uint64_t digit = static_cast<uint64_t>(s[wholeDigits] - '0');
      if (whole > (kInt64Magnitude - digit) / 10) return outOfRange();
      whole = whole * 10 + digit;
      ++wholeDigits;
    }
    s.remove_prefix(wholeDigits);
    // Fraction: digits beyond what fits are dropped.
    uint64_t fraction = 0;
    double scale = 1;
    std::size_t fractionDigits = 0;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      bool saturated = false;
      while (fractionDigits < s.size() && isDecimalDigit(s[fractionDigits])) {
        const uint64_t digit = static_cast<uint64_t>(s[fractionDigits] - '0');
        // Digits that no longer fit are still counted, so that they are stripped from the input.
        // They stand at the nineteenth decimal place or later, far below a nanosecond even for
        // hours.
        if (!saturated && fraction > (kInt64Magnitude - 1 - digit) / 10) saturated = true;
        if (!saturated) {
          fraction = fraction * 10 + digit;
          scale *= 10;
        }
        ++fractionDigits;
      }
      s.remove_prefix(fractionDigits);
    }
    // ".5s" and "1.s" pass, but a point with no digit on either side does not.
    if (wholeDigits == 0 && fractionDigits == 0) return invalid();
    // Unit.
    std::size_t unitLength = 0;
    while (unitLength < s.size() && s[unitLength] != '.' && !isDecimalDigit(s[unitLength])) ++unitLength;
    if (unitLength == 0) return std::unexpected(fmt::format("missing unit in duration {:?}", text));
    // The unit is everything up to the next digit or point, so the space in "1m 30s" becomes part
    // of it and the unit is unknown.
    const std::string_view unitName = s.substr(0, unitLength);
    s.remove_prefix(unitLength);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unitName) unit = &u;
    }
    if (unit == nullptr) return std::unexpected(fmt::format("unknown unit {:?} in duration {:?}", unitName, text));

    // Dividing the limit avoids a product that could wrap; for hours the largest whole part is
    // 2562047.
    if (whole > kInt64Magnitude / unit->nanoseconds) return outOfRange();
    uint64_t value = whole * unit->nanoseconds;
    if (fraction > 0) {
      // For "1.25s" the fraction is 25 and the scale 100, which adds 25 * (1000000000 / 100) =
      // 250000000. Anything below a nanosecond is cut off.
      value += static_cast<uint64_t>(static_cast<double>(fraction) * (static_cast<double>(unit->nanoseconds) / scale));
      if (value > kInt64Magnitude) return outOfRange();
    }
    total += value;
    if (total > kInt64Magnitude) return outOfRange();
  }
  if (negative) return total == kInt64Magnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(total);
  // Only a negative span may have the magnitude 2^63.
  if (total > kInt64Magnitude - 1) return outOfRange();
  return static_cast<int64_t>(total);
}

// The number 2.9 becomes 2, but the text "2.9" fails, because ParseInteger accepts no point.
Converted<int64_t> ToInteger(const Node& node) { return numberOrText(node, ParseInteger, "an integer"); }

// Any nonzero number is true, whereas a text must be one of ParseBool's spellings: the number 2 is
// true, the text "2" an error.
Converted<bool> ToBool(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kBool: return node.boolean;
    case Node::Kind::kInt: return node.integer != 0;
    case Node::Kind::kFloat: return node.number != 0;
    case Node::Kind::kText: return ParseBool(node.text);
    default: return std::unexpected(fmt::format("cannot use {} as a boolean", DescribeValue(node)));
  }
}

Converted<std::string> ToText(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kText: return node.text;
    // ParseBool reads both of these back to the same value.
    case Node::Kind::kBool: return std::string(node.boolean ? "1" : "0");
    case Node::Kind::kInt: return fmt::format("{}", node.integer);
    case Node::Kind::kFloat: return shortestFixed(node.number);
    default: return std::unexpected(fmt::format("cannot use {} as a text", DescribeValue(node)));
  }
}

// A bare number counts nanoseconds, so 5 means 5ns, while the text "5" fails for its missing unit.
Converted<int64_t> ToNanoseconds(const Node& node) { return numberOrText(node, ParseDuration, "a duration"); }

}  // namespace kestrel::config
