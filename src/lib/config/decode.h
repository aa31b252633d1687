// Decoding of a key tree into a record.
//
// A record is any type with an ADL-visible
//   template <typename V> void VisitFields(Record& r, V& v) { v("key", r.Field); ... }
// Field types: integers (int64_t and narrower, range-checked), bool,
// std::string, std::chrono::duration, std::vector<T>, std::optional<T> (an
// optional scalar, or a reference to a sub-record created when its mapping is
// present) and records. A key that is absent or null leaves its field as it
// was; keys that match no field are ignored by the decoding, and listed by
// FindUnknownKeys.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/convert.h"
#include "config/tree.h"

namespace kestrel::config {
namespace detail {

struct FieldProbe {
  template <typename F>
  void operator()(std::string_view, F&) {}
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <typename T>
inline constexpr bool kUnsupported = false;

std::string JoinKey(std::string_view prefix, std::string_view name);
std::string IndexKey(std::string_view prefix, std::size_t index);
std::vector<std::string> SplitList(std::string_view text);
std::string KindMismatch(const Node& node, std::string_view wanted);

}  // namespace detail

// True for a type that declares its keys with VisitFields.
template <typename T>
concept Record = requires(T& r, detail::FieldProbe& probe) { VisitFields(r, probe); };

// Decodes into an existing value; collects one error text per key that could
// not be converted. Not thread-safe; one decoder per load.
class Decoder {
 public:
  template <typename T>
  void Decode(const Node& node, T& out, const std::string& key);

  const std::vector<std::string>& Errors() const { return errors_; }

 private:
  template <typename T>
  void Assign(Converted<T> value, T& out, const std::string& key) {
    if (value) {
      out = std::move(*value);
    } else {
      Fail(key, value.error());
    }
  }
  void Fail(const std::string& key, std::string_view message);

  std::vector<std::string> errors_;
};

namespace detail {

struct FieldVisitor {
  Decoder& decoder;
  const Node& map;
  const std::string& prefix;

  template <typename F>
  void operator()(std::string_view name, F& field) {
    if (const Node* child = FindField(map, name)) decoder.Decode(*child, field, JoinKey(prefix, name));
  }
};

}  // namespace detail

template <typename T>
void Decoder::Decode(const Node& node, T& out, const std::string& key) {
  if (node.kind == Node::Kind::kNull) return;
  if constexpr (Record<T>) {
    if (node.kind != Node::Kind::kMap) return Fail(key, detail::KindMismatch(node, "a mapping"));
    detail::FieldVisitor visitor{*this, node, key};
    VisitFields(out, visitor);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!out) out.emplace();
    Decode(node, *out, key);
  } else if constexpr (detail::IsVector<T>::value) {
    T result;
    if (node.kind == Node::Kind::kList) {
      result.resize(node.items.size());
      for (std::size_t i = 0; i < node.items.size(); ++i) Decode(node.items[i], result[i], detail::IndexKey(key, i));
    } else if (node.kind == Node::Kind::kText) {
      const std::vector<std::string> pieces = detail::SplitList(node.text);
      result.resize(pieces.size());
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        Decode(Node::Text(pieces[i]), result[i], detail::IndexKey(key, i));
      }
    } else {
      return Fail(key, detail::KindMismatch(node, "a list"));
    }
    out = std::move(result);
  } else if constexpr (std::is_same_v<T, bool>) {
    Assign(ToBool(node), out, key);
  } else if constexpr (std::is_integral_v<T>) {
    const Converted<int64_t> value = ToInteger(node);
    if (!value) return Fail(key, value.error());
    if (!std::in_range<T>(*value)) return Fail(key, "integer " + std::to_string(*value) + " out of range");
    out = static_cast<T>(*value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    Assign(ToText(node), out, key);
  } else if constexpr (detail::IsDuration<T>::value) {
    const Converted<int64_t> ns = ToNanoseconds(node);
    if (!ns) return Fail(key, ns.error());
    out = std::chrono::duration_cast<T>(std::chrono::nanoseconds(*ns));
  } else {
    static_assert(detail::kUnsupported<T>, "unsupported configuration field type");
  }
}

// A key of the tree that names no field of the record (a misspelt key, or
// one this configuration does not have): the decoding ignores it.
struct UnknownKey {
  std::string key;  // dotted, list items as [i]: "chainmonitoring.flush_intervall"
  int line = 0;     // in its YAML file; 0 when no file named it (an environment variable)
};

namespace detail {

template <typename T>
void walkKeys(const Node& node, const std::string& key, std::vector<UnknownKey>& out);

// Walks the fields of one record over its mapping; the children it finds
// are known.
struct KnownKeyVisitor {
  const Node& map;
  const std::string& prefix;
  std::vector<UnknownKey>& out;
  std::vector<const Node*>& known;

  template <typename F>
  void operator()(std::string_view name, F&) {
    const Node* child = FindField(map, name);
    if (child == nullptr) return;
    known.push_back(child);
    walkKeys<F>(*child, JoinKey(prefix, name), out);
  }
};

template <typename T>
void walkKeys(const Node& node, const std::string& key, std::vector<UnknownKey>& out) {
  if constexpr (Record<T>) {
    if (node.kind != Node::Kind::kMap) return;
    T probe{};
    std::vector<const Node*> known;
    KnownKeyVisitor visitor{node, key, out, known};
    VisitFields(probe, visitor);
    for (const auto& [name, child] : node.children) {
      if (std::find(known.begin(), known.end(), &child) == known.end()) out.push_back({JoinKey(key, name), child.line});
    }
  } else if constexpr (IsOptional<T>::value) {
    walkKeys<typename T::value_type>(node, key, out);
  } else if constexpr (IsVector<T>::value) {
    if (node.kind != Node::Kind::kList) return;
    for (std::size_t i = 0; i < node.items.size(); ++i) {
      walkKeys<typename T::value_type>(node.items[i], IndexKey(key, i), out);
    }
  }
}

}  // namespace detail

// The keys of `tree` that no field of record type T takes, in the order of
// their lines (those no file named last). Of two keys that differ only in
// letter case the one the decoding takes is known, the other is not.
template <Record T>
std::vector<UnknownKey> FindUnknownKeys(const Node& tree) {
  std::vector<UnknownKey> unknown;
  detail::walkKeys<T>(tree, "", unknown);
  std::stable_sort(unknown.begin(), unknown.end(), [](const UnknownKey& a, const UnknownKey& b) {
    return (a.line == 0 ? INT_MAX : a.line) < (b.line == 0 ? INT_MAX : b.line);
  });
  return unknown;
}

}  // namespace kestrel::config
