/*
 * Checks how the process learns its identity from environment variables and which train types it
 * serves. The fixture starts each test with the four variables unset and the rolling stock cache
 * empty, and the table tests then set the variables row by row. Both the environment and the cache
 * outlive a row, so each row has to put its own state in place.
 */
#include "app/identity.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "rollingstock/internal.h"
#include "rollingstock/rollingstock.h"
#include "support/scoped_env.h"

namespace kestrel::app {
namespace {

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Unset("PAAS_ENV").Unset("KAVO_RSU_NR").Unset("KAVO_RSU_TSB_TYPE").Unset("KAVO_RSU_SUB_TYPE");
    rollingstock::internal::ClearCacheForTesting();
  }
  void TearDown() override { rollingstock::internal::ClearCacheForTesting(); }
  testing::ScopedEnv env_;
};

TEST_F(IdentityTest, PaaSEnvParsesOnlyTheExactBooleanTexts) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  };
  // An unset variable and an empty one both count as false. "TRue" and " true" show that case is
  // not folded freely and blanks are not trimmed.
  const Case cases[] = {
      {std::nullopt, false}, {"", false},     {"1", true},     {"t", true},      {"T", true},
      {"TRUE", true},        {"true", true},  {"True", true},  {"0", false},     {"false", false},
      {"FALSE", false},      {"yes", false},  {"TRue", false}, {" true", false}, {"on", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    if (c.value) {
      env_.Set("PAAS_ENV", *c.value);
    } else {
      env_.Unset("PAAS_ENV");
    }
    EXPECT_EQ(IsPaaSEnv(), c.want);
  }
}

TEST_F(IdentityTest, ReadIdentityPicksTheTrainTypeVariable) {
  struct Case {
    const char* label;
    std::optional<std::string> paas, number, tsb, sub;
    std::string wantType;     // when no failure
    std::string wantFailure;  // the fatal message, or empty
    std::string wantError = "";  // its error's text
  };
  // Rows that succeed set both type variables to different values, so wantType shows which one was
  // read, and that it comes back in upper case.
  const Case cases[] = {
      {"TSB type outside PaaS", std::nullopt, "2401", "zurid4", "kolt23m", "ZURID4", ""},
      {"sub type on PaaS", "True", "2401", "zurid4", "kolt23m", "KOLT23M", ""},
      {"unparsable PAAS_ENV is not PaaS", "yes", "2401", "zurid4", "kolt23m", "ZURID4", ""},
      {"missing number comes first", std::nullopt, std::nullopt, "zurid4", std::nullopt, "",
       "Failed to get rolling stock number", "environment variable not found: KAVO_RSU_NR"},
      {"missing TSB type", std::nullopt, "2401", std::nullopt, "kolt23m", "", "Cannot get rolling stock RSU tsb type",
       "environment variable not found: KAVO_RSU_TSB_TYPE"},
      {"missing sub type on PaaS despite a TSB type", "true", "2401", "zurid4", std::nullopt, "",
       "Cannot get rolling stock RSU sub type", "environment variable not found: KAVO_RSU_SUB_TYPE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    rollingstock::internal::ClearCacheForTesting();
    const auto put = [&](const char* name, const std::optional<std::string>& value) {
      if (value) {
        env_.Set(name, *value);
      } else {
        // Unsetting matters as much as setting: the fourth row has no number and would otherwise
        // inherit "2401" from the third.
        env_.Unset(name);
      }
    };
    put("PAAS_ENV", c.paas);
    put("KAVO_RSU_NR", c.number);
    put("KAVO_RSU_TSB_TYPE", c.tsb);
    put("KAVO_RSU_SUB_TYPE", c.sub);

    const auto got = ReadIdentity();
    if (c.wantFailure.empty()) {
      // ASSERT leaves the test on failure, so got is not dereferenced without a value; the
      // remaining rows are then skipped.
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(got->rollingStockNumber, "2401");
      EXPECT_EQ(got->trainType, c.wantType);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.wantFailure);
      EXPECT_EQ(got.error().error.Text(), c.wantError);
      EXPECT_TRUE(Is(got.error().error, rollingstock::ErrNotFound));
    }
  }
}

// The match is exact: lower case, a shortened name and a trailing blank are all refused. "zurid4"
// passes only after ReadIdentity has turned it into "ZURID4".
TEST(GateTest, ServesExactlyTheListedTypes) {
  for (const char* served : {"KOLT23M", "DIVIV23", "ZURID4"}) EXPECT_TRUE(IsServedTrainType(served)) << served;
  for (const char* other : {"", "zurid4", "ZURID", "ZURID4 ", "KOLT23"}) EXPECT_FALSE(IsServedTrainType(other)) << other;
}

}  // namespace
}  // namespace kestrel::app
