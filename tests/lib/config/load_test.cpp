/*
 * Exercises the configuration loader, from YAML text to a filled C++ record. Most tests give it an
 * in-memory file system and check the members of a Sample, whose VisitFields overload ties YAML
 * keys to members. The layers rank from weakest to strongest: what the record held before, the
 * files in the order listed, prefixed environment variables, then an explicit mapping of variables
 * to keys. Variables set by a test stay in force for its later loads, so the order of Set and load
 * matters. The OsFileTest cases use real files in a directory made before each test and removed
 * after it.
 */
#include "config/loader.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "posix/unique_fd.h"
#include "support/scoped_env.h"

namespace kestrel::config {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A record with every field kind the loader supports.
struct Inner {
  int64_t Port = 0;
  std::string Name;
};
// The strings given to the visitor are what YAML keys and variable names must match, not the
// member names. The record comes in as a non-const reference so that a visitor can write into it.
template <typename V>
void VisitFields(Inner& r, V& v) {
  v("port", r.Port);
  v("name", r.Name);
}

struct Item {
  std::string Filename;
  // Optional, so that an item without a size can be told from one whose size is 0.
  std::optional<int64_t> Size;
};
template <typename V>
void VisitFields(Item& r, V& v) {
  v("filename", r.Filename);
  v("size", r.Size);
}

// The zero defaults are part of the tests: an empty document must leave Count at 0, and an absent
// key must leave its optional member without a value.
struct Sample {
  int64_t Count = 0;
  bool Enabled = false;
  std::string Text;
  std::chrono::nanoseconds Span{0};
  std::vector<std::string> Tags;
  std::vector<int64_t> Numbers;
  std::vector<Item> Items;
  std::optional<int64_t> Limit;
  std::optional<std::string> Label;
  // Held by value, so it exists even when no layer has an "inner" key. Ref below holds the same
  // type but comes into being only when a layer supplies a mapping or a nested key for it.
  Inner inner;
  std::optional<Inner> Ref;
  // Narrower than the other integers, so that the range check shows: 65535 loads, while 70000 and
  // -1 must be errors and not wrap around.
  uint16_t Small = 0;
  // Its key, hold_down, has an underscore of its own, which the environment tests need to tell a
  // single underscore from the double one that separates levels.
  int64_t HoldDown = 0;
};
template <typename V>
void VisitFields(Sample& r, V& v) {
  v("count", r.Count);
  v("enabled", r.Enabled);
  v("text", r.Text);
  v("span", r.Span);
  v("tags", r.Tags);
  v("numbers", r.Numbers);
  v("items", r.Items);
  v("limit", r.Limit);
  v("label", r.Label);
  v("inner", r.inner);
  v("ref", r.Ref);
  v("small", r.Small);
  v("hold_down", r.HoldDown);
}

// In-memory files; a missing one fails like the operating system would.
class FakeFileSystem : public FileSystem {
 public:
  FakeFileSystem() = default;
  FakeFileSystem(std::initializer_list<std::pair<const std::string, std::string>> files) : files_(files) {}
  // The path is looked up exactly as given, without normalising. FileErrors searches for the words
  // "open" and the path, so the wording of this error is part of that test.
  Result<std::string> ReadFile(const std::string& path) const override {
    const auto it = files_.find(path);
    if (it == files_.end()) return std::unexpected(Error::New("open " + path + ": no such file"));
    return it->second;
  }

 private:
  std::map<std::string, std::string> files_;
};

// Lower case here, while the variables that count are in upper case: CFGTEST__COUNT is taken and
// cfgtest__count is not.
constexpr const char* kPrefix = "cfgtest";

// Loads one in-memory file named "c.yml" with the test prefix.
Result<Sample> LoadYaml(const std::string& yaml, const std::optional<EnvMapping>& mapping = std::nullopt) {
  // The file system lives only for this call, which is enough because a Sample owns all its
  // values. Tests that look for "c.yml" in an error text depend on this name.
  FakeFileSystem fs{{"c.yml", yaml}};
  return LoadMultiple<Sample>(kPrefix, &fs, {"c.yml"}, mapping);
}

// Each row loads a one-purpose document and checks the member it aims at. The rows fix the lenient
// rules by example, so a change to any conversion should show up here as a named row.
TEST(DecodeTest, LenientConversionsIntoFields) {
  struct Case {
    const char* yaml;
    // A function and not an expected value, since the rows look at members of different types.
    std::function<void(const Sample&)> check;
  };
  // Numbers follow their prefix, quoted or split from a list: 0x1F90 is 4096 + 3840 + 144 = 8080,
  // a leading zero means octal, so '010' is 8, and underscores are skipped. A bare boolean becomes
  // "1" or "0" as text, while the quoted 'true' keeps its letters. A bare integer is a span in
  // nanoseconds. Splitting "a,b,,c" keeps the empty third element, yet an empty string gives an
  // empty list and not a list of one empty string.
  const Case cases[] = {
      {"count: 0x10", [](const Sample& s) { EXPECT_EQ(s.Count, 16); }},
      {"count: '0x1F90'", [](const Sample& s) { EXPECT_EQ(s.Count, 8080); }},
      {"count: '010'", [](const Sample& s) { EXPECT_EQ(s.Count, 8); }},
      {"count: '-1_000'", [](const Sample& s) { EXPECT_EQ(s.Count, -1000); }},
      {"count: ''", [](const Sample& s) { EXPECT_EQ(s.Count, 0); }},
      {"text: true", [](const Sample& s) { EXPECT_EQ(s.Text, "1"); }},
      {"text: false", [](const Sample& s) { EXPECT_EQ(s.Text, "0"); }},
      {"text: 'true'", [](const Sample& s) { EXPECT_EQ(s.Text, "true"); }},
      {"text: 8080", [](const Sample& s) { EXPECT_EQ(s.Text, "8080"); }},
      {"text: 1.5", [](const Sample& s) { EXPECT_EQ(s.Text, "1.5"); }},
      {"text: hello world", [](const Sample& s) { EXPECT_EQ(s.Text, "hello world"); }},
      {"enabled: 1", [](const Sample& s) { EXPECT_TRUE(s.Enabled); }},
      {"enabled: 'T'", [](const Sample& s) { EXPECT_TRUE(s.Enabled); }},
      {"enabled: True", [](const Sample& s) { EXPECT_TRUE(s.Enabled); }},
      {"enabled: ''", [](const Sample& s) { EXPECT_FALSE(s.Enabled); }},
      {"span: 1m30s", [](const Sample& s) { EXPECT_EQ(s.Span, 90s); }},
      {"span: 1.5h", [](const Sample& s) { EXPECT_EQ(s.Span, 90min); }},
      {"span: 500", [](const Sample& s) { EXPECT_EQ(s.Span, 500ns); }},
      {"tags: a,b,,c", [](const Sample& s) { EXPECT_EQ(s.Tags, (std::vector<std::string>{"a", "b", "", "c"})); }},
      {"tags: [x, 2, true]", [](const Sample& s) { EXPECT_EQ(s.Tags, (std::vector<std::string>{"x", "2", "1"})); }},
      {"tags: ''", [](const Sample& s) { EXPECT_TRUE(s.Tags.empty()); }},
      {"numbers: 1,0x10,010", [](const Sample& s) { EXPECT_EQ(s.Numbers, (std::vector<int64_t>{1, 16, 8})); }},
      {"items: [{filename: a.log, size: 3}, {filename: b.log}]",
       [](const Sample& s) {
         // An ASSERT in a lambda leaves only the lambda: the indexing below is skipped when the
         // size is wrong, and the loop goes on to the next row.
         ASSERT_EQ(s.Items.size(), 2u);
         EXPECT_EQ(s.Items[0].Filename, "a.log");
         EXPECT_EQ(s.Items[0].Size, 3);
         EXPECT_EQ(s.Items[1].Size, std::nullopt);
       }},
      {"limit: 5\nlabel: x",
       [](const Sample& s) {
         EXPECT_EQ(s.Limit, 5);
         EXPECT_EQ(s.Label, "x");
       }},
      {"count: 1", [](const Sample& s) { EXPECT_FALSE(s.Limit || s.Label || s.Ref) << "unset optionals stay absent"; }},
      {"ref: {}", [](const Sample& s) { EXPECT_TRUE(s.Ref.has_value()) << "an empty mapping creates the reference"; }},
      {"ref:", [](const Sample& s) { EXPECT_FALSE(s.Ref.has_value()) << "a null value is not a mapping"; }},
      {"ref: {port: 3}", [](const Sample& s) { EXPECT_EQ(s.Ref.value().Port, 3); }},
      {"INNER: {PORT: 7}", [](const Sample& s) { EXPECT_EQ(s.inner.Port, 7) << "keys match ignoring case"; }},
      {"INNER: {port: 2}\ninner: {port: 1}", [](const Sample& s) { EXPECT_EQ(s.inner.Port, 1) << "exact key wins"; }},
      {"Inner: {port: 2}\ninner: {port: 1}", [](const Sample& s) { EXPECT_EQ(s.inner.Port, 1) << "exact key wins"; }},
      {"unknown: 1\ncount: 2", [](const Sample& s) { EXPECT_EQ(s.Count, 2) << "unknown keys are ignored"; }},
      {"small: 65535", [](const Sample& s) { EXPECT_EQ(s.Small, 65535); }},
      {"", [](const Sample& s) { EXPECT_EQ(s.Count, 0); }},
  };
  for (const Case& c : cases) {
    // All rows share the assertions below, so the trace is what tells which document failed.
    SCOPED_TRACE(c.yaml);
    const auto got = LoadYaml(c.yaml);
    // Must come before the dereference, which needs a value. It ends the whole test, so rows after
    // one that does not load are not tried.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    c.check(*got);
  }
}

TEST(DecodeTest, UnconvertibleValueNamesItsKey) {
  struct Case {
    const char* yaml;
    // Written with its quotes, so the full path has to match: an error that named just "port"
    // would not satisfy "inner.port".
    const char* key;
  };
  // 9223372036854775808 is 2 to the 63rd, one more than int64_t can hold, and it must fail both
  // bare and quoted. A quoted '5' is refused as a span although a bare 500 loads, because text
  // needs a unit. The string "a,b" is a fine list of tags, but for items its first element is not
  // a mapping, hence the index in "items[0]".
  const Case cases[] = {
      {"count: abc", "\"count\""},
      {"count: true", "\"count\""},
      {"count: 9223372036854775808", "\"count\""},
      {"count: '9223372036854775808'", "\"count\""},
      {"enabled: yes", "\"enabled\""},
      {"span: '5'", "\"span\""},
      {"span: 5 minutes", "\"span\""},
      {"inner: 5", "\"inner\""},
      {"inner: {port: x}", "\"inner.port\""},
      {"items: [{size: z}]", "\"items[0].size\""},
      {"items: a,b", "\"items[0]\""},
      {"tags: {a: 1}", "\"tags\""},
      {"text: [a]", "\"text\""},
      {"small: 70000", "\"small\""},
      {"small: -1", "\"small\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    const auto got = LoadYaml(c.yaml);
    // The error may be read only when there is no value, so this check has to end the test first.
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), HasSubstr(c.key));
  }
}

TEST(DecodeTest, EveryBadKeyIsReportedOnItsOwnLine) {
  // Two bad values at different depths around a good one: decoding must go on after the first
  // failure to find the second.
  const auto got = LoadYaml("count: abc\ninner: {port: x}\ntext: ok");
  ASSERT_FALSE(got.has_value());
  // Compares the whole text, which fixes the order, the single newline between the entries and the
  // lack of one at the end.
  EXPECT_EQ(got.error().Text(), "key \"count\": invalid integer \"abc\"\nkey \"inner.port\": invalid integer \"x\"");
}

TEST(LayerTest, PriorContentsStayForKeysNoLayerSets) {
  // Leaves out count, inner.name and ref on purpose; these are the keys whose earlier contents
  // must survive.
  FakeFileSystem fs{{"c.yml", "text: new\ninner: {port: 5}\nlimit: 1"}};
  Sample s;
  s.Count = 7;
  s.inner.Name = "kept";
  s.Ref = Inner{1, "ref"};
  s.Limit = 9;
  // An Error is true when something failed, so ASSERT_FALSE here means that the load succeeded.
  ASSERT_FALSE(LoadIntoMultiple(s, kPrefix, &fs, {"c.yml"}, std::nullopt));
  EXPECT_EQ(s.Count, 7);
  EXPECT_EQ(s.Text, "new");
  EXPECT_EQ(s.inner.Port, 5);
  EXPECT_EQ(s.inner.Name, "kept");
  ASSERT_TRUE(s.Ref.has_value());
  // The file has no ref key, so the reference set above must be neither cleared nor rebuilt. Limit
  // is in the file, so its 9 gives way to 1.
  EXPECT_EQ(s.Ref->Name, "ref");
  EXPECT_EQ(s.Limit, 1);
}

TEST(LayerTest, FailedLoadLeavesTheRecordUntouched) {
  // The valid count stands before the bad value, so a loader that wrote straight into the record
  // would leave 3 behind.
  FakeFileSystem fs{{"bad.yml", "count: 3\nenabled: maybe"}};
  Sample s;
  s.Count = 1;
  Error err = LoadIntoMultiple(s, kPrefix, &fs, {"bad.yml"}, std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_EQ(s.Count, 1) << "a decoding error must not leave a half-filled record";

  // The same record again, this time with a failure that comes before there is anything to decode.
  err = LoadIntoMultiple(s, kPrefix, &fs, {"missing.yml"}, std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_EQ(s.Count, 1);
}

TEST(LayerTest, LaterFilesMergeOverEarlierOnes) {
  // The second file omits text and inner.name, so these can only come from the first. Both have
  // tags: appending would give a, b, c, and the expected result is c alone.
  FakeFileSystem fs{
      {"a.yml", "count: 1\ntext: a\ninner: {port: 1, name: a}\ntags: [a, b]"},
      {"b.yml", "count: 2\ninner: {port: 2}\ntags: [c]"},
  };
  const auto got = LoadMultiple<Sample>(kPrefix, &fs, {"a.yml", "b.yml"}, std::nullopt);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Count, 2);
  EXPECT_EQ(got->Text, "a");
  EXPECT_EQ(got->inner.Port, 2);
  EXPECT_EQ(got->inner.Name, "a") << "mappings merge key by key";
  EXPECT_EQ(got->Tags, std::vector<std::string>{"c"}) << "a list replaces the earlier one whole";
}

TEST(LayerTest, FileErrors) {
  FakeFileSystem fs{{"good.yml", "count: 2"}, {"broken.yml", "count: 1\n  bad: [\n"}, {"list.yml", "- a\n- b"}};
  struct Case {
    const char* label;
    std::vector<std::string> paths;
    std::vector<std::string> wantInError;  // empty: must load with count 2
  };
  // One file that loads is enough: the errors of the others are dropped, and they surface only
  // when paths were given and none of them loaded. An empty list of paths is no error. The leading
  // newline in "\nopen two.yml" proves that the second error starts a line of its own.
  const Case cases[] = {
      {"only the second exists", {"missing.yml", "good.yml"}, {}},
      {"a broken file beside a good one is dropped", {"good.yml", "broken.yml"}, {}},
      {"no path at all", {}, {}},
      {"none exists: every error, one per line", {"one.yml", "two.yml"}, {"open one.yml", "\nopen two.yml"}},
      {"a syntax error names file and line", {"broken.yml"}, {"broken.yml", "line 2"}},
      {"the document must be a mapping", {"list.yml"}, {"list.yml", "not a mapping"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Sample s;
    // Without paths nothing sets count, so it starts at the expected 2 and must stay there.
    // Everywhere else it starts at 0, so that a 2 can only have come from good.yml.
    s.Count = c.paths.empty() ? 2 : 0;
    const Error err = LoadIntoMultiple(s, kPrefix, &fs, c.paths, std::nullopt);
    if (c.wantInError.empty()) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(s.Count, 2);
    } else {
      ASSERT_TRUE(err);
      for (const std::string& want : c.wantInError) EXPECT_THAT(err.Text(), HasSubstr(want));
    }
  }
}

TEST(LayerTest, RunawayAliasesAreRejected) {
  // A self-referring alias or one that multiplies a subtree must give an
  // error, not endless recursion or exhausted memory.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level lists the one before ten times. With 10 scalars in a0, a1 stands for 100 and a8 for
  // 10 to the 9th, all from nine short lines.
  for (int i = 1; i < 9; ++i) {
    bomb += fmt::format("a{}: &a{} [", i, i);
    // The separator goes before every entry but the first, which gives "[*a0, *a0, ...]" for the
    // first level.
    for (int j = 0; j < 10; ++j) bomb += fmt::format("{}*a{}", j ? ", " : "", i - 1);
    bomb += "]\n";
  }
  // The same growth through merge keys: each level merges ten copies of the
  // one before, so the keys stay few while the work multiplies.
  std::string mergeBomb = "m0: &m0 {k0: x, k1: x, k2: x, k3: x, k4: x, k5: x, k6: x, k7: x, k8: x, k9: x}\n";
  for (int i = 1; i < 9; ++i) {
    mergeBomb += fmt::format("m{}: &m{}\n  <<: [", i, i);
    // Merging m0 costs 10 keys, m1 then costs 100, and m8 reaches 10 to the 9th, although no
    // mapping ever ends up with more than the same ten keys. A limit on the size of the result
    // would not notice this.
    for (int j = 0; j < 10; ++j) mergeBomb += fmt::format("{}*m{}", j ? ", " : "", i - 1);
    mergeBomb += "]\n";
  }
  // None of these top-level keys belongs to a field of Sample, so the error cannot come from
  // converting a value. The rejection has to happen while aliases and merges are followed, even
  // for keys that would be ignored.
  for (const std::string& yaml : {std::string("a: &x [*x]"), bomb, std::string("a: &x {<<: *x}"), mergeBomb}) {
    const auto got = LoadYaml(yaml);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), HasSubstr("c.yml"));
  }
}

// YAML merge keys: a mapping's own keys win, then the merged mappings in the
// order they are listed; the merge is shallow, and merged mappings may merge
// in turn.
TEST(MergeKeyTest, MergedMappingsFillWhatTheMappingLacks) {
  struct Case {
    const char* name;
    std::string yaml;
    std::function<void(const Sample&)> check;
  };
  // The anchors sit under keys that Sample does not have, such as "defaults" or "mid", so they
  // affect the record only through the merges. In the last row the quotes make "<<" an unknown
  // key, which is ignored, and count stays 0.
  const std::vector<Case> cases = {
      {"own keys win wherever they stand",
       "defaults: &d\n  count: 1\n  text: base\n  enabled: true\n  inner: {port: 80, name: base}\n"
       "text: own\n<<: *d\nenabled: false\n",
       [](const Sample& s) {
         // Here text stands before the merge key and enabled after it, and both beat the merged
         // values; count and inner are missing from the mapping and are filled in.
         EXPECT_EQ(s.Count, 1);
         EXPECT_EQ(s.Text, "own");
         EXPECT_FALSE(s.Enabled);
         EXPECT_EQ(s.inner.Port, 80);
         EXPECT_EQ(s.inner.Name, "base");
       }},
      {"earlier mappings of a list win",
       "a: &a {count: 1, text: from-a}\nb: &b {count: 2, text: from-b, enabled: true, limit: 7}\n"
       "<<: [*a, *b]\nlimit: 8\n",
       [](const Sample& s) {
         // Both a and b have count and text, and a is listed first. Only b has enabled, so it
         // still comes through, while the limit of 7 in b loses to the document's own 8.
         EXPECT_EQ(s.Count, 1);
         EXPECT_EQ(s.Text, "from-a");
         EXPECT_TRUE(s.Enabled);
         EXPECT_EQ(s.Limit, 8);
       }},
      {"merges inside merged and nested mappings",
       "base: &base {port: 80, name: base}\nmid: &mid\n  <<: *base\n  name: mid\n"
       "inner:\n  <<: *mid\n  port: 81\nitems:\n  - <<: *mid\n    size: 3\n",
       [](const Sample& s) {
         // The port passes from base through mid and then loses to the 81 written here; the name
         // was already replaced by mid on the way.
         EXPECT_EQ(s.inner.Port, 81);
         EXPECT_EQ(s.inner.Name, "mid");
         ASSERT_EQ(s.Items.size(), 1u);
         // The merged mapping brings port and name, which an item has no fields for, so they are
         // ignored and the filename stays empty.
         EXPECT_EQ(s.Items[0].Filename, "");
         EXPECT_EQ(s.Items[0].Size, 3);
       }},
      {"an inline mapping and an explicit tag merge too",
       "<<: {count: 4}\ninner:\n  !!merge <<: {port: 9}\n",
       [](const Sample& s) {
         EXPECT_EQ(s.Count, 4);
         EXPECT_EQ(s.inner.Port, 9);
       }},
      {"a merged value is taken whole, not merged into the own one",
       "d: &d\n  inner: {port: 80, name: base}\n<<: *d\ninner: {port: 90}\n",
       [](const Sample& s) {
         EXPECT_EQ(s.inner.Port, 90);
         // Taking inner from both sides would give "base" here. This differs from later files,
         // whose mappings are merged key by key into earlier ones.
         EXPECT_EQ(s.inner.Name, "");
       }},
      {"a quoted key is an ordinary key",
       "\"<<\": {count: 5}\n",
       [](const Sample& s) { EXPECT_EQ(s.Count, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = LoadYaml(c.yaml);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    c.check(*got);
  }
}

TEST(MergeKeyTest, AMergeOfAnythingButMappingsIsAnError) {
  // In turn a scalar, a list that is good but for its last element, a list inside a list, and a
  // null. One bad element spoils the merge, even though the mapping before it could have been
  // used.
  for (const char* yaml : {"<<: 5\n", "a: &a {count: 1}\n<<: [*a, 3]\n", "inner:\n  <<: [[1]]\n", "<<:\n"}) {
    SCOPED_TRACE(yaml);
    const auto got = LoadYaml(yaml);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), HasSubstr("c.yml"));
    EXPECT_THAT(got.error().Text(), HasSubstr("merge key"));
  }
}

// Keys that no field takes, wherever they stand (nested records, references,
// list items, merged mappings), with the line of the key in its file; keys
// from the environment have none. The decoding still ignores them.
TEST(UnknownKeysTest, EveryKeyNoFieldTakesWithItsLine) {
  testing::ScopedEnv env;
  // The first variable misspells a nested key, to show that the environment is checked as well.
  // The second overrides the 1 in the file.
  env.Set("CFGTEST__INNER__PROT", "1").Set("CFGTEST__COUNT", "3");
  FakeFileSystem fs{{"c.yml",
                     "count: 1\n"                          // 1, overridden from the environment
                     "cuont: 2\n"                          // 2: misspelt
                     "inner:\n"                            // 3
                     "  port: 80\n"                        // 4
                     "  nmae: x\n"                         // 5
                     "ref: {name: y, extra: {deep: 1}}\n"   // 6: an unknown mapping is one key
                     "items:\n"                            // 7
                     "  - filename: a\n"                   // 8
                     "  - filename: b\n"                   // 9
                     "    szie: 3\n"                       // 10
                     "base: &b {label: t, colour: red}\n"  // 11: unknown, and so is colour, merged below
                     "<<: *b\n"                            // 12
                     "Text: case\n"}};                     // 13: taken, as text is absent
  std::vector<UnknownKey> unknown;
  Sample sample;
  // Passing the vector asks for the report. Unknown keys are not a failure, so the load must still
  // succeed and fill the record.
  ASSERT_FALSE(LoadIntoMultiple(sample, kPrefix, &fs, {"c.yml"}, std::nullopt, &unknown));
  EXPECT_EQ(sample.Count, 3);
  EXPECT_EQ(sample.Text, "case");
  EXPECT_EQ(sample.Label, "t") << "a merged key is taken";
  using KeyLine = std::pair<std::string, int>;
  // Copied into pairs, which can be compared and printed as a whole without asking that of
  // UnknownKey.
  std::vector<KeyLine> got;
  for (const UnknownKey& key : unknown) got.emplace_back(key.key, key.line);
  const std::vector<KeyLine> want = {{"cuont", 2},  {"inner.nmae", 5}, {"ref.extra", 6},  {"items[1].szie", 10},
                                     {"base", 11},  {"colour", 11},    {"inner.prot", 0}};
  EXPECT_EQ(got, want);
}

// GoogleTest builds a new fixture object for each test, so every test has a ScopedEnv of its own.
class EnvLayerTest : public ::testing::Test {
 protected:
  testing::ScopedEnv env_;
};

TEST_F(EnvLayerTest, PrefixedVariablesOverrideFiles) {
  // After the prefix a double underscore separates the levels, so CFGTEST__INNER__PORT sets
  // inner.port. CFGTEST__ has no key left after the prefix, and CFGTESTX__COUNT begins with the
  // same letters but lacks the separator after them; neither may change anything.
  env_.Set("CFGTEST__INNER__PORT", "9090")
      .Set("cfgtest__count", "5")
      .Set("CFGTEST__TEXT", "from env")
      .Set("CFGTEST__HOLD_DOWN", "0x1F90")
      .Set("CFGTEST__", "ignored")
      .Set("CFGTESTX__COUNT", "6")
      .Set("CFGTEST__REF__NAME", "made");
  const auto got = LoadYaml("count: 1\ntext: file\ninner: {port: 1, name: file}");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->inner.Port, 9090);
  EXPECT_EQ(got->inner.Name, "file") << "an override touches only its own key";
  EXPECT_EQ(got->Count, 1) << "the prefix is matched case-sensitively";
  EXPECT_EQ(got->Text, "from env");
  EXPECT_EQ(got->HoldDown, 8080) << "a single underscore stays part of the key";
  ASSERT_TRUE(got->Ref.has_value()) << "a nested key creates its reference";
  EXPECT_EQ(got->Ref->Name, "made");
}

TEST_F(EnvLayerTest, ListsAndErrorsFromTheEnvironment) {
  // A variable can hold only text, so a list is written with commas. It replaces the list in the
  // file and is not added to it.
  env_.Set("CFGTEST__TAGS", "x,y");
  auto got = LoadYaml("tags: [a]");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Tags, (std::vector<std::string>{"x", "y"}));

  // The file itself is valid and its count of 1 is overridden, so the error must come from the
  // variable. It names the key in the same way as an error from a file.
  env_.Set("CFGTEST__COUNT", "eighty");
  got = LoadYaml("count: 1");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), HasSubstr("\"count\""));
}

TEST_F(EnvLayerTest, EmptyPrefixTakesEveryVariable) {
  // Without a prefix there is no leading separator either: the name is COUNT, not __COUNT.
  env_.Set("COUNT", "3");
  FakeFileSystem fs{};
  // With no files, the 3 can come only from the environment. Everything else the process has set
  // is looked at as well, so this also needs names that match no field to be ignored.
  const auto got = LoadMultiple<Sample>("", &fs, {}, std::nullopt);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Count, 3);
}

TEST_F(EnvLayerTest, CustomMappingOverridesThePrefixedLayer) {
  // Three layers compete for the port: 1 in the file, 9 from the prefixed variable and 7 from the
  // mapped one.
  env_.Set("CFGTEST__INNER__PORT", "9").Set("MY_PORT", "7").Set("MY_NAME", "custom");
  struct Case {
    const char* label;
    // Pairs a variable name, used as it stands without the prefix, with a key path whose levels
    // are separated by dots.
    std::optional<EnvMapping> mapping;
    int64_t wantPort;
    const char* wantName;
  };
  // An absent mapping and an empty one must act alike: the prefixed 9 wins over the file and the
  // name stays "file". UNSET_VAR is never set here, so mapping it to count must not clear the 4.
  const Case cases[] = {
      {"no mapping", std::nullopt, 9, "file"},
      {"empty mapping", EnvMapping{}, 9, "file"},
      {"mapping", EnvMapping{{"MY_PORT", "inner.port"}, {"MY_NAME", "inner.name"}, {"UNSET_VAR", "count"}}, 7,
       "custom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto got = LoadYaml("count: 4\ninner: {port: 1, name: file}", c.mapping);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->inner.Port, c.wantPort);
    EXPECT_EQ(got->inner.Name, c.wantName);
    EXPECT_EQ(got->Count, 4) << "a mapped variable that is not set changes nothing";
  }
}

class OsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / fmt::format("kestrel-config-test-{}", ::getpid());
    // The subdirectory must exist so that a path through "sub/.." resolves in the operating system
    // too.
    std::filesystem::create_directories(dir_ / "sub");
    // The temporary stream is destroyed at the end of the statement, which writes out and closes
    // the file before a test reads it.
    std::ofstream(dir_ / "c.yml") << "count: 42\n";
  }
  // Runs even when an ASSERT ended the test early, and takes the FIFO and the padded files along
  // with the directory.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(OsFileTest, ReadsANormalisedPath) {
  // Reduces to c.yml in the test directory: the doubled slash collapses, "sub/.." cancels out and
  // "." is dropped.
  const std::string messy = dir_.string() + "//sub/.././c.yml";
  const auto got = Load<Sample>(kPrefix, messy, std::nullopt);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Count, 42);

  const auto missing = Load<Sample>(kPrefix, dir_.string() + "/nope.yml", std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Text(), HasSubstr("nope.yml"));
}

TEST_F(OsFileTest, LoadForServiceReadsTheFileNamedByTheFlag) {
  // Kept in a variable because argv holds a pointer into it; the string has to outlive the load.
  const std::string path = (dir_ / "c.yml").string();
  const char* argv[] = {"prog", "-config", path.c_str()};
  SetCommandLine(3, argv);
  const auto got = LoadForService<Sample>(kPrefix, EnvMapping{});
  // Reset before the assertions, since a failing ASSERT returns at once and would leave a command
  // line made of this test's local variables for the tests that follow.
  SetCommandLine(0, nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Count, 42);
}

// Only a regular file of at most 1 MiB is read: a FIFO would block the
// load, /dev/zero would fill the memory, and a huge file costs the parser far
// more than its size.
TEST_F(OsFileTest, RefusesWhatIsNotASmallRegularFile) {
  const std::string fifo = (dir_ / "fifo.yml").string();
  // Nothing opens this FIFO for writing, so an ordinary blocking open for reading would wait
  // without end.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Valid YAML either way, so that only the size can refuse it.
  const auto writePadded = [&](const char* name, std::size_t size) {
    // Pads with newlines after a 10-byte head. The size must be at least that, as the unsigned
    // subtraction would otherwise wrap to a huge length.
    const std::string head = "count: 42\n";
    std::ofstream(dir_ / name) << head << std::string(size - head.size(), '\n');
    return (dir_ / name).string();
  };
  const std::string atLimit = writePadded("limit.yml", kMaxFileSize);
  // One byte more than the file that must load, which pins the limit as inclusive.
  const std::string overLimit = writePadded("over.yml", kMaxFileSize + 1);

  struct Case {
    std::string path;
    const char* error;
  };
  std::vector<Case> cases = {
      {fifo, "not a regular file"},
      {dir_.string(), "not a regular file"},
      {overLimit, "larger than 1 MiB"},
  };
  // Some environments have no readable /dev/zero, and its absence should not fail the test.
  if (::access("/dev/zero", R_OK) == 0) cases.push_back({"/dev/zero", "not a regular file"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Runs on a thread of its own, so that a load that blocks becomes a reported failure and does
    // not hang the test program.
    auto loading = std::async(std::launch::async, [&] { return Load<Sample>(kPrefix, c.path, std::nullopt); });
    // A generous bound on a load that should not block at all.
    if (loading.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the load blocked";
      // A writer that comes and goes releases a load blocked on the FIFO.
      const posix::UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      // Leaving the iteration destroys the writer first and then the future, whose destructor
      // waits for the std::async thread. Without the open and close above, that wait would not end
      // for a load stuck on the FIFO.
      continue;
    }
    const auto got = loading.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), HasSubstr(c.path));
    EXPECT_THAT(got.error().Text(), HasSubstr(c.error));
  }

  // The counterpart to the refusals: a file of exactly the limit still loads, so the cases above
  // did not fail merely because of where the files are.
  const auto got = Load<Sample>(kPrefix, atLimit, std::nullopt);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Count, 42);
}

TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The expected values follow from the text of the path alone. An empty path becomes ".", a
  // trailing slash goes except for the root, and ".." cannot climb above "/". In a relative path
  // it can: "a/../.." cancels a and keeps the second "..".
  const Case cases[] = {
      {"", "."},
      {"/", "/"},
      {"//etc///kavo/", "/etc/kavo"},
      {"/etc/./kavo/../kavo/kestrel.yml", "/etc/kavo/kestrel.yml"},
      {"/../etc", "/etc"},
      {"a/../..", ".."},
      {"../a/./b/", "../a/b"},
      {"./", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

}  // namespace
}  // namespace kestrel::config
