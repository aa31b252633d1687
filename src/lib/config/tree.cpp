#include "config/tree.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "config/convert.h"

namespace kestrel::config {
namespace {

// A YAML file may hold aliases, which can refer back to an enclosing node or
// multiply a subtree; these bounds turn such a file into an error instead of
// an endless recursion or an exhausted memory.
constexpr int kMaxDepth = 200;
constexpr std::size_t kMaxNodes = 100'000;

// "parse <name>: line L, column C: <what>", without the position when the
// mark has none.
Error parseError(std::string_view name, const YAML::Mark& mark, std::string_view what) {
  if (mark.is_null()) return Error::New(fmt::format("parse {}: {}", name, what));
  return Error::New(fmt::format("parse {}: line {}, column {}: {}", name, mark.line + 1, mark.column + 1, what));
}

bool isNullSpelling(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

bool isInfinitySpelling(std::string_view s) { return s == ".inf" || s == ".Inf" || s == ".INF"; }

std::size_t countDigits(std::string_view s, std::size_t from) {
  std::size_t n = 0;
  while (from + n < s.size() && s[from + n] >= '0' && s[from + n] <= '9') ++n;
  return n;
}

// [-+]? ( "." digits | digits ( "." digits? )? ) ( [eE] [-+]? digits )?
bool isFloatStyle(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t whole = countDigits(s, i);
  i += whole;
  if (i < s.size() && s[i] == '.') {
    const std::size_t fraction = countDigits(s, i + 1);
    if (whole == 0 && fraction == 0) return false;
    i += 1 + fraction;
  } else if (whole == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exponent = countDigits(s, i);
    if (exponent == 0) return false;
    i += exponent;
  }
  return i == s.size();
}

std::optional<double> parseYamlFloat(std::string_view s) {
  std::string_view unsigned_part = s;
  bool negative = false;
  if (!unsigned_part.empty() && (unsigned_part.front() == '+' || unsigned_part.front() == '-')) {
    negative = unsigned_part.front() == '-';
    unsigned_part.remove_prefix(1);
  }
  if (isInfinitySpelling(unsigned_part)) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  if (!isFloatStyle(s)) return std::nullopt;
  // strtod in the C locale rather than std::from_chars: libstdc++'s
  // floating-point from_chars is the one piece of the service that needs
  // libm, a library the service would otherwise not load at all. The text is
  // a checked YAML float, so strtod's wider grammar (hexadecimal, "inf",
  // white space) never comes into play. A value too large reads as infinity,
  // one too small as zero or the nearest denormal.
  static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
  if (cLocale == locale_t{}) return std::nullopt;
  const std::string text(unsigned_part);
  char* end = nullptr;
  const double value = ::strtod_l(text.c_str(), &end, cLocale);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

class YamlConverter {
 public:
  explicit YamlConverter(std::string_view name) : name_(name) {}

  Result<Node> Convert(const YAML::Node& in, int depth) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    if (++count_ > kMaxNodes) return fail("too many values");
    switch (in.Type()) {
      case YAML::NodeType::Scalar: {
        // yaml-cpp marks a plain scalar "?" and a quoted one "!".
        const std::string& tag = in.Tag();
        if (tag == "!" || tag == "tag:yaml.org,2002:str") return Node::Text(in.Scalar());
        return ResolvePlainScalar(in.Scalar());
      }
      case YAML::NodeType::Sequence: {
        Node out;
        out.kind = Node::Kind::kList;
        for (const YAML::Node& item : in) {
          auto converted = Convert(item, depth + 1);
          if (!converted) return converted;
          out.items.push_back(std::move(*converted));
        }
        return out;
      }
      case YAML::NodeType::Map: {
        Node out = Node::Map();
        std::vector<Node> merged;  // the mappings named by merge keys, in order
        for (const auto& entry : in) {
          if (!entry.first.IsScalar() && !entry.first.IsNull()) return fail("a mapping key is not a scalar");
          if (isMergeKey(entry.first)) {
            if (Error err = collectMerged(entry.first, entry.second, depth + 1, merged)) return std::unexpected(err);
            continue;
          }
          auto converted = Convert(entry.second, depth + 1);
          if (!converted) return converted;
          const YAML::Mark mark = entry.first.Mark();
          converted->line = mark.is_null() ? 0 : mark.line + 1;
          out.children[entry.first.IsNull() ? std::string() : entry.first.Scalar()] = std::move(*converted);
        }
        // The mapping's own keys win over merged ones, an earlier merged
        // mapping over a later one; a merged value is taken whole, not merged
        // into a value of the same key.
        for (Node& source : merged) {
          for (auto& [key, value] : source.children) out.children.try_emplace(key, std::move(value));
        }
        return out;
      }
      default:
        return Node{};
    }
  }

 private:
  // A plain "<<" key (or one tagged !!merge): YAML's merge key, which
  // yaml-cpp leaves as an ordinary key. A quoted "<<" is an ordinary key.
  static bool isMergeKey(const YAML::Node& key) {
    return key.IsScalar() && key.Scalar() == "<<" && (key.Tag() == "?" || key.Tag() == "tag:yaml.org,2002:merge");
  }

  // Converts the value of merge key `key`, a mapping or a list of mappings,
  // and appends the mappings to `merged` in order. The converted values count
  // against the same bounds as any other, so aliases merged over and over
  // end in an error.
  Error collectMerged(const YAML::Node& key, const YAML::Node& value, int depth, std::vector<Node>& merged) {
    const auto collect = [&](const YAML::Node& mapping, int at) -> Error {
      if (!mapping.IsMap()) {
        return parseError(name_, key.Mark(), "the value of a merge key is not a mapping or a list of mappings");
      }
      auto converted = Convert(mapping, at);
      if (!converted) return converted.error();
      merged.push_back(std::move(*converted));
      return {};
    };
    if (!value.IsSequence()) return collect(value, depth);
    for (const YAML::Node& item : value) {
      if (Error err = collect(item, depth + 1)) return err;
    }
    return {};
  }

  Result<Node> fail(std::string_view what) const {
    return std::unexpected(parseError(name_, YAML::Mark::null_mark(), what));
  }

  std::string_view name_;
  std::size_t count_ = 0;
};

}  // namespace

Node Node::Text(std::string value) {
  Node n;
  n.kind = Kind::kText;
  n.text = std::move(value);
  return n;
}

Node Node::Map() {
  Node n;
  n.kind = Kind::kMap;
  return n;
}

void Merge(Node& base, Node layer) {
  if (base.kind != Node::Kind::kMap || layer.kind != Node::Kind::kMap) {
    base = std::move(layer);
    return;
  }
  for (auto& [key, value] : layer.children) {
    auto it = base.children.find(key);
    if (it == base.children.end()) {
      base.children.emplace(key, std::move(value));
    } else {
      Merge(it->second, std::move(value));
    }
  }
}

void SetPath(Node& root, std::string_view dottedKey, Node value) {
  Node* at = &root;
  while (true) {
    if (at->kind != Node::Kind::kMap) *at = Node::Map();
    const std::size_t dot = dottedKey.find('.');
    Node& child = at->children[std::string(dottedKey.substr(0, dot))];
    if (dot == std::string_view::npos) {
      Merge(child, std::move(value));
      return;
    }
    dottedKey.remove_prefix(dot + 1);
    at = &child;
  }
}

const Node* FindField(const Node& map, std::string_view name) {
  if (const auto it = map.children.find(std::string(name)); it != map.children.end()) return &it->second;
  for (const auto& [key, value] : map.children) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [&](char a, char b) { return AsciiLower(a) == AsciiLower(b); })) {
      return &value;
    }
  }
  return nullptr;
}

Node ResolvePlainScalar(std::string text) {
  Node n;
  if (isNullSpelling(text)) return n;
  n.text = std::move(text);
  const std::string_view s = n.text;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    n.kind = Node::Kind::kBool;
    n.boolean = s.front() == 't' || s.front() == 'T';
    return n;
  }
  const char first = s.front();
  if ((first >= '0' && first <= '9') || first == '-' || first == '+') {
    if (auto integer = ParseInteger(s)) {
      n.kind = Node::Kind::kInt;
      n.integer = *integer;
      return n;
    }
  }
  if (auto number = parseYamlFloat(s)) {
    n.kind = Node::Kind::kFloat;
    n.number = *number;
    return n;
  }
  n.kind = Node::Kind::kText;
  return n;
}

Result<Node> ParseYaml(std::string_view content, std::string_view name) {
  try {
    const YAML::Node doc = YAML::Load(std::string(content));
    if (!doc.IsDefined() || doc.IsNull()) return Node::Map();
    if (!doc.IsMap()) return std::unexpected(Error::New(fmt::format("parse {}: the document is not a mapping", name)));
    return YamlConverter(name).Convert(doc, 0);
  } catch (const YAML::Exception& e) {
    return std::unexpected(parseError(name, e.mark, e.msg));
  } catch (const std::exception& e) {
    return std::unexpected(Error::New(fmt::format("parse {}: {}", name, e.what())));
  }
}

}  // namespace kestrel::config
