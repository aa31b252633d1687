/*
 * Looks up the train's number and types in environment variables, with a process-wide cache in
 * front of them. The getters go through lookup, which asks LookupEnv for the value, turns a
 * missing one into an error that wraps ErrNotFound, and upper-cases the two type values with
 * ToUpper. ToUpper decodes one character at a time, maps it and encodes it again, without touching
 * the cache or its mutex.
 */
#include "rollingstock/rollingstock.h"

#include <locale.h>
#include <wctype.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "rollingstock/internal.h"
#include "text/utf8.h"

namespace kestrel::rollingstock {

const Error ErrNotFound = Error::New("environment variable not found");

namespace {

std::mutex lock;
std::map<std::string, std::string, std::less<>> cache;  // guarded by lock

// The lead byte's high bits give the length and each following byte carries six bits: U+00C9
// becomes 0xC3 (0xC0 | 3) and 0x89 (0x80 | 9). The value is not checked here, so callers must pass
// a scalar value.
void encodeUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// glibc's built-in C.UTF-8 locale carries the Unicode case tables; it is
// used through its own handle, so the process locale stays untouched.
locale_t utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t upperCodePoint(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
  const locale_t loc = utf8Locale();
  // Without the locale, only a to z are mapped and other characters stay as they are.
  if (loc == static_cast<locale_t>(nullptr)) return c;
  const wint_t upper = towupper_l(static_cast<wint_t>(c), loc);
  return upper <= 0x10FFFF ? static_cast<char32_t>(upper) : c;
}

Result<std::string> lookup(std::string_view key, bool upperCase) {
  std::optional<std::string> value = internal::LookupEnv(key);
  // The text names the variable; Is(err, ErrNotFound) still holds.
  if (!value) return std::unexpected(Error::WithCause(ErrNotFound.Text() + ": " + std::string(key), ErrNotFound));
  if (upperCase) return ToUpper(*value);
  return std::move(*value);
}

}  // namespace

std::string ToUpper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const text::Utf8Char c = text::DecodeUtf8(text);
    if (c.length == 0) {
      out += text.front();
      text.remove_prefix(1);
      continue;
    }
    encodeUtf8(upperCodePoint(c.codePoint), out);
    text.remove_prefix(c.length);
  }
  return out;
}

Result<std::string> GetRollingStockNumber() { return lookup("KAVO_RSU_NR", false); }
Result<std::string> GetRollingStockRSUTSBType() { return lookup("KAVO_RSU_TSB_TYPE", true); }
Result<std::string> GetRollingStockRSUSubType() { return lookup("KAVO_RSU_SUB_TYPE", true); }

namespace internal {

std::optional<std::string> LookupEnv(std::string_view key) {
  std::lock_guard guard(lock);
  if (const auto it = cache.find(key); it != cache.end()) return it->second;
  // getenv needs a terminated string, which a string_view does not promise.
  const std::string name(key);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  // The value is copied into the map and again for the caller while the lock is held, so no
  // reference into the cache gets out.
  return cache.emplace(name, value).first->second;
}

void ClearCacheForTesting() {
  std::lock_guard guard(lock);
  cache.clear();
}

}  // namespace internal
}  // namespace kestrel::rollingstock
