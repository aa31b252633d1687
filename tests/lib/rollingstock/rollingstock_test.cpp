/*
 * Tests three getters that read environment variables and keep a found value, and the ToUpper
 * conversion on its own. The getter tests share a fixture that unsets the variables and clears the
 * cache first, since a value cached by an earlier test would hide whatever the next one sets. A
 * test therefore sets a variable before its first successful read, as later changes no longer
 * show. The ToUpper table depends on neither environment nor cache and runs without the fixture.
 */
#include "rollingstock/rollingstock.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rollingstock/internal.h"
#include "support/scoped_env.h"

namespace kestrel::rollingstock {
namespace {

// Each test starts from an empty cache and leaves the environment and the
// cache as it found them.
class RollingStockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Unset("KAVO_RSU_NR").Unset("KAVO_RSU_TSB_TYPE").Unset("KAVO_RSU_SUB_TYPE");
    internal::ClearCacheForTesting();
  }
  void TearDown() override { internal::ClearCacheForTesting(); }
  testing::ScopedEnv env_;
};

// The error stays ErrNotFound and names the variable that is missing.
TEST_F(RollingStockTest, MissingVariablesGiveErrNotFoundNamingTheVariable) {
  using Getter = Result<std::string> (*)();
  const std::pair<Getter, const char*> cases[] = {{&GetRollingStockNumber, "KAVO_RSU_NR"},
                                                  {&GetRollingStockRSUTSBType, "KAVO_RSU_TSB_TYPE"},
                                                  {&GetRollingStockRSUSubType, "KAVO_RSU_SUB_TYPE"}};
  for (const auto& [get, name] : cases) {
    SCOPED_TRACE(name);
    const auto got = get();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), ErrNotFound));
    EXPECT_EQ(got.error().Text(), std::string("environment variable not found: ") + name);
  }
}

TEST_F(RollingStockTest, NumberIsKeptAsSetAndTypesAreUpperCased) {
  env_.Set("KAVO_RSU_NR", "rsu-0042a").Set("KAVO_RSU_TSB_TYPE", "zurid4").Set("KAVO_RSU_SUB_TYPE", "Kolt23m");
  EXPECT_EQ(GetRollingStockNumber().value(), "rsu-0042a");
  EXPECT_EQ(GetRollingStockRSUTSBType().value(), "ZURID4");
  EXPECT_EQ(GetRollingStockRSUSubType().value(), "KOLT23M");
}

TEST_F(RollingStockTest, EmptyValueCountsAsSet) {
  env_.Set("KAVO_RSU_NR", "");
  const auto got = GetRollingStockNumber();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "");
}

// The first read stores "first", so neither the change to "second" nor the unset shows afterwards.
// The failed type lookup leaves nothing behind, so the same getter finds the value once it is set.
TEST_F(RollingStockTest, FoundValueIsCachedMissingOneIsNot) {
  env_.Set("KAVO_RSU_NR", "first");
  EXPECT_EQ(GetRollingStockNumber().value(), "first");
  env_.Set("KAVO_RSU_NR", "second");
  EXPECT_EQ(GetRollingStockNumber().value(), "first");
  env_.Unset("KAVO_RSU_NR");
  EXPECT_EQ(GetRollingStockNumber().value(), "first");

  EXPECT_FALSE(GetRollingStockRSUTSBType().has_value());
  env_.Set("KAVO_RSU_TSB_TYPE", "divIV23");
  EXPECT_EQ(GetRollingStockRSUTSBType().value(), "DIVIV23");
}

// The cache is empty when the threads start, so their first reads may race to fill it. The slots
// are allocated beforehand and each thread writes only its own; the inner block joins the threads
// before the slots are read.
TEST_F(RollingStockTest, ConcurrentReadersAgree) {
  env_.Set("KAVO_RSU_NR", "2401");
  std::vector<std::string> seen(8);
  {
    std::vector<std::jthread> readers;
    for (std::string& slot : seen) {
      readers.emplace_back([&slot] {
        for (int i = 0; i < 200; ++i) slot = GetRollingStockNumber().value_or("missing");
      });
    }
  }
  for (const std::string& s : seen) EXPECT_EQ(s, "2401");
}

TEST(ToUpperTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"zurid4", "ZURID4"},
      {"ZuRiD4", "ZURID4"},
      {"kolt-23m_x", "KOLT-23M_X"},
      {"\u00e9t\u00e9", "\u00c9T\u00c9"},      // é
      {"zur\u0131d4", "ZURID4"},               // dotless i upper-cases to I
      {"stra\u00dfe", "STRA\u00dfE"},          // ß has no single-letter capital
      {"\u03b1\u03b2", "\u0391\u0392"},        // Greek
      {"a\xff" "b", "A\xff" "B"},              // invalid UTF-8 byte kept
      {"a\xc3", "A\xc3"},                      // truncated sequence kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToUpper(c.in), c.want);
  }
}

}  // namespace
}  // namespace kestrel::rollingstock
