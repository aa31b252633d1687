#include "chainmonitoring/tsb/tsb.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrel::tsb {
namespace {

TEST(TsbTest, StringGivesEachPrefixItsText) {
  EXPECT_EQ(String(Prefix::FromRS), "FromRS");
  EXPECT_EQ(String(Prefix::ToRS), "ToRS");
  EXPECT_EQ(String(Prefix::FromKAVO), "FromKAVO");
  EXPECT_EQ(String(Prefix::ToKAVO), "ToKAVO");
}

TEST(TsbTest, GetNameJoinsPrefixAndNamesWithUnderscores) {
  EXPECT_EQ(GetName(Prefix::ToKAVO, "Kestrel"), "ToKAVO_Kestrel");
  EXPECT_EQ(GetName(Prefix::FromRS, "NVR"), "FromRS_NVR");
  EXPECT_EQ(GetName(Prefix::ToRS), "ToRS");
  EXPECT_EQ(GetName(Prefix::FromKAVO, "a", "b"), "FromKAVO_a_b");
  EXPECT_EQ(GetName(Prefix::FromKAVO, {"a", "b"}), "FromKAVO_a_b");
  // Names are taken as they are: an empty one keeps its separator, nothing is cleaned.
  EXPECT_EQ(GetName(Prefix::FromRS, "", "x y"), "FromRS__x y");
  const std::string owned = "NVR";
  EXPECT_EQ(GetName(Prefix::FromRS, owned), "FromRS_NVR");
}

}  // namespace
}  // namespace kestrel::tsb
