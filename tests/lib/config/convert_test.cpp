/*
 * Pins down how configuration text becomes typed values. Three tables cover the parsers for
 * integers, booleans and durations. The other tests cover the step before and after: resolving an
 * unquoted scalar to a node of some kind, and converting a node to the type a field wants.
 * Failures come back as results without a value, so a table row states either the wanted value or
 * nullopt.
 */
#include "config/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace kestrel::config {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

template <typename T>
struct TextCase {
  const char* text;
  std::optional<T> want;  // nullopt: must fail
};

// Runs `parse` over every row: a value where one is wanted, else a failure.
template <typename T, std::size_t N, typename Parse>
void CheckTable(const TextCase<T> (&cases)[N], Parse parse) {
  for (const TextCase<T>& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse(c.text);
    if (c.want) {
      // ASSERT leaves the function at the first row that wrongly fails, so the next line never
      // reads a missing value.
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value()) << "got " << *got;
    }
  }
}

TEST(ParseIntegerTest, Table) {
  // Empty text is zero. A leading 0 means octal, so "010" is 8 and "08" fails. An underscore must
  // stand singly between digits, which rules out "0x_1F" and "1__0". Values one past either 64-bit
  // limit fail instead of wrapping, and so does 0x8000000000000000, which is kMax + 1.
  const TextCase<int64_t> cases[] = {
      {"", 0},
      {"0", 0},
      {"42", 42},
      {"-42", -42},
      {"+7", 7},
      {"0x1F90", 8080},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0b101", 5},
      {"0B11", 3},
      {"0o17", 15},
      {"0O17", 15},
      {"010", 8},
      {"0_7", 7},
      {"1_000_000", 1000000},
      {"0x_1F", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"08", std::nullopt},
      {"0b2", std::nullopt},
      {"0x", std::nullopt},
      {"-", std::nullopt},
      {"abc", std::nullopt},
      {" 1", std::nullopt},
      {"1.5", std::nullopt},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"0x7fffffffffffffff", kMax},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"0x8000000000000000", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  CheckTable(cases, ParseInteger);
}

TEST(ParseBoolTest, Table) {
  // Only these exact spellings count: mixed case such as "TRue" and leading spaces fail, while
  // empty text is false.
  const TextCase<bool> cases[] = {
      {"1", true},      {"t", true},      {"T", true},      {"TRUE", true},    {"true", true},
      {"True", true},   {"0", false},     {"f", false},     {"F", false},      {"FALSE", false},
      {"false", false}, {"False", false}, {"", false},      {"yes", std::nullopt}, {"TRue", std::nullopt},
      {" true", std::nullopt}, {"2", std::nullopt},
  };
  CheckTable(cases, ParseBool);
}

TEST(ParseDurationTest, Table) {
  constexpr int64_t kS = 1'000'000'000;
  // Results are nanoseconds. Each number needs a unit, except a bare zero. Parts add up:
  // "1h2m3s4ms5us6ns" is 3600 + 120 + 3 = 3723 s plus 4,005,006 ns. 2562047h is the largest whole
  // number of hours that fits, about 9,223,369,200 s, and one hour more overflows.
  const TextCase<int64_t> cases[] = {
      {"0", 0},
      {"-0", 0},
      {"1m30s", 90 * kS},
      {"500ms", 500'000'000},
      {"1.5h", 5400 * kS},
      {".5s", kS / 2},
      {"1.s", kS},
      {"-5s", -5 * kS},
      {"+5s", 5 * kS},
      {"1h2m3s4ms5us6ns", 3723 * kS + 4'005'006},
      {"1\u00b5s", 1000},
      {"3ns", 3},
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"2562047h", int64_t{2562047} * 3600 * kS},
      {"", std::nullopt},
      {"5", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"1x", std::nullopt},
      {"1.5.5s", std::nullopt},
      {"5 s", std::nullopt},
      {"9223372036854775808ns", std::nullopt},
      {"2562048h", std::nullopt},
  };
  CheckTable(cases, ParseDuration);
}

// How each field kind takes each kind of value.
TEST(FieldConversionTest, AcceptsTheLenientForms) {
  // ResolvePlainScalar picks a kind from the text, whereas Node::Text below stays text whatever it
  // spells. The conversions treat the two differently.
  const Node yes = ResolvePlainScalar("true");
  const Node no = ResolvePlainScalar("false");
  const Node port = ResolvePlainScalar("8080");
  const Node half = ResolvePlainScalar("1.5");
  const Node big = ResolvePlainScalar("1e20");
  const Node zero = ResolvePlainScalar("0");

  // A real boolean turns into "1" or "0", while the text "true" further down passes through
  // unchanged.
  EXPECT_EQ(ToText(yes).value(), "1");
  EXPECT_EQ(ToText(no).value(), "0");
  EXPECT_EQ(ToText(port).value(), "8080");
  EXPECT_EQ(ToText(ResolvePlainScalar("0x1F")).value(), "31");
  EXPECT_EQ(ToText(half).value(), "1.5");
  // Floats are written out in full, without an exponent, whatever their size.
  EXPECT_EQ(ToText(big).value(), "100000000000000000000");
  EXPECT_EQ(ToText(ResolvePlainScalar("-1.2345e-7")).value(), "-0.00000012345");
  EXPECT_EQ(ToText(ResolvePlainScalar("1.5e17")).value(), "150000000000000000");
  EXPECT_EQ(ToText(ResolvePlainScalar("2.5e3")).value(), "2500");
  EXPECT_EQ(ToText(ResolvePlainScalar("12.345e1")).value(), "123.45");
  EXPECT_EQ(ToText(ResolvePlainScalar("-.inf")).value(), "-inf");
  EXPECT_EQ(ToText(Node::Text("true")).value(), "true");

  // Any non-zero number here is true, even 0.5.
  EXPECT_TRUE(ToBool(port).value());
  EXPECT_FALSE(ToBool(zero).value());
  EXPECT_TRUE(ToBool(ResolvePlainScalar("0.5")).value());
  EXPECT_TRUE(ToBool(Node::Text("True")).value());

  EXPECT_EQ(ToInteger(Node::Text("0x1F90")).value(), 8080);
  EXPECT_EQ(ToInteger(ResolvePlainScalar("3.9")).value(), 3);
  // The fraction is dropped towards zero, so -3.9 gives -3 and not -4.
  EXPECT_EQ(ToInteger(ResolvePlainScalar("-3.9")).value(), -3);

  // A number without a unit is taken as nanoseconds, but only when it is a number node. The same
  // digits as text are refused, as the next test shows.
  EXPECT_EQ(ToNanoseconds(ResolvePlainScalar("500")).value(), 500);
  EXPECT_EQ(ToNanoseconds(Node::Text("5s")).value(), 5'000'000'000);
}

TEST(FieldConversionTest, RejectsWhatHasNoSensibleMeaning) {
  Node list;
  list.kind = Node::Kind::kList;
  const Node map = Node::Map();
  const Node yes = ResolvePlainScalar("true");

  EXPECT_FALSE(ToInteger(yes).has_value()) << "a boolean is not a number";
  EXPECT_FALSE(ToInteger(ResolvePlainScalar("1e20")).has_value()) << "beyond 64 bits";
  EXPECT_FALSE(ToInteger(ResolvePlainScalar(".inf")).has_value());
  EXPECT_FALSE(ToInteger(list).has_value());
  EXPECT_FALSE(ToText(map).has_value());
  EXPECT_FALSE(ToBool(Node::Text("yes")).has_value());
  EXPECT_FALSE(ToNanoseconds(yes).has_value());
  EXPECT_FALSE(ToNanoseconds(Node::Text("5")).has_value()) << "a duration text needs a unit";
}

TEST(ResolvePlainScalarTest, Table) {
  using K = Node::Kind;
  struct Case {
    const char* text;
    K kind;
  };
  // Integer is tried in effect before float, and text is what remains. "08" is bad octal but a
  // good decimal, so it is a float, as are twenty nines, which do not fit 64 bits. "yes" and "on"
  // stay text, "inf" needs its leading dot, and an exponent needs digits.
  const Case cases[] = {
      {"", K::kNull},        {"~", K::kNull},      {"null", K::kNull},     {"NULL", K::kNull},
      {"true", K::kBool},    {"False", K::kBool},  {"yes", K::kText},      {"on", K::kText},
      {"8080", K::kInt},     {"-1", K::kInt},      {"0x1F", K::kInt},      {"0o17", K::kInt},
      {"1_000", K::kInt},    {"1.5", K::kFloat},   {"1e3", K::kFloat},     {".5", K::kFloat},
      {"-.inf", K::kFloat},  {".nan", K::kFloat},  {"99999999999999999999", K::kFloat},
      {"08", K::kFloat},     {"1m30s", K::kText},  {"abc", K::kText},      {"0x", K::kText},
      {"inf", K::kText},     {"1.2.3", K::kText},  {"1.", K::kFloat},      {"+.5", K::kFloat},
      {"1e+5", K::kFloat},   {"1e", K::kText},     {"e5", K::kText},       {".", K::kText},
      {"-", K::kText},       {"1.5e", K::kText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ResolvePlainScalar(c.text).kind, c.kind);
  }
  EXPECT_EQ(ResolvePlainScalar("0x1F").integer, 31);
  EXPECT_TRUE(ResolvePlainScalar("True").boolean);
  // isinf is true for both signs, so this does not check that the value is negative.
  EXPECT_TRUE(std::isinf(ResolvePlainScalar("-.inf").number));
  // Beyond a double's range: too large is infinite, too small is (next to) zero.
  EXPECT_EQ(ResolvePlainScalar("1.5").number, 1.5);
  EXPECT_EQ(ResolvePlainScalar("-2.5e-3").number, -2.5e-3);
  EXPECT_TRUE(std::isinf(ResolvePlainScalar("1e999").number));
  EXPECT_EQ(ResolvePlainScalar("1e-999").number, 0.0);
  // Negative zero compares equal to 0.0, so either sign passes.
  EXPECT_EQ(ResolvePlainScalar("-1e-999").number, 0.0);
}

}  // namespace
}  // namespace kestrel::config
