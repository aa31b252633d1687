// The key tree that the configuration layers are merged into before it is
// decoded into a record.
//
// A node is absent-valued (null), a scalar, a list or a mapping. Scalars keep
// what kind of value they were written as (a YAML plain true is a boolean,
// 8080 a number, "8080" a text; every environment value is a text) because
// the lenient conversions depend on it. Not thread-safe; a tree is built and
// read by one loader call.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace kestrel::config {

struct Node {
  enum class Kind : uint8_t { kNull, kText, kBool, kInt, kFloat, kList, kMap };

  Kind kind = Kind::kNull;
  // kText: the value. Other scalars: their spelling in the source.
  std::string text;
  bool boolean = false;   // kBool
  int64_t integer = 0;    // kInt
  double number = 0;      // kFloat
  std::vector<Node> items;              // kList
  std::map<std::string, Node> children;  // kMap
  // The line (from 1) of the key that names this node in its YAML file; 0
  // for a node that no file named (an environment variable, the root).
  int line = 0;

  static Node Text(std::string value);
  static Node Map();

  bool IsScalar() const { return kind != Kind::kNull && kind != Kind::kList && kind != Kind::kMap; }
};

// Merges `layer` over `base`: mappings merge key by key, anything else
// (scalars, lists, null) replaces the earlier value whole.
void Merge(Node& base, Node layer);

// Sets the value at a dotted key path ("service.port"), creating mappings on
// the way and replacing a non-mapping that stands where a mapping is needed.
void SetPath(Node& root, std::string_view dottedKey, Node value);

// Parses one YAML document into a tree whose root is a mapping (an empty
// document gives an empty mapping). `name` is used in error texts, which give
// the line and column of a syntax error.
Result<Node> ParseYaml(std::string_view content, std::string_view name);

// The child of mapping `map` for a record field named `name`: the key equal
// to it, else the first key equal to it ignoring ASCII letter case; null when
// there is none.
const Node* FindField(const Node& map, std::string_view name);

// Resolves a plain (unquoted, untagged) YAML scalar to null, boolean, number
// or text.
Node ResolvePlainScalar(std::string text);

}  // namespace kestrel::config
