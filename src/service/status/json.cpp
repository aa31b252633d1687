#include "service/status/json.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrel::status {
namespace {

// true for the ASCII bytes that are copied as they are.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

// The length of the well-formed UTF-8 sequence of two to four bytes at `p`
// (shortest form, no surrogates, at most U+10FFFF), or 0 when there is none.
std::size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const auto left = static_cast<std::size_t>(end - p);
  const unsigned char c = p[0];
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < left && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

#if defined(__SSE2__)
// Bit i is set when byte i of `v` needs attention: a control character or a
// byte that is not ASCII (both are below 0x20 as signed bytes), or one of
// " \\ < > &.
[[gnu::always_inline]] inline int SpecialMask(__m128i v) {
  __m128i special = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  return _mm_movemask_epi8(special);
}

[[gnu::always_inline]] inline int SpecialMask16(const unsigned char* p) {
  return SpecialMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Whether all of the 4 to 15 bytes of [p, end) are plain: the first and the
// last 8 (or 4) bytes, which overlap, are checked together in one vector.
[[gnu::always_inline]] inline bool ShortIsPlain(const unsigned char* p, const unsigned char* end) {
  const auto n = end - p;
  if (n >= 8) {
    const __m128i v = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(end - 8)));
    return SpecialMask(v) == 0;
  }
  std::int32_t head;
  std::int32_t tail;
  std::memcpy(&head, p, 4);
  std::memcpy(&tail, end - 4, 4);
  const __m128i v = _mm_unpacklo_epi32(_mm_cvtsi32_si128(head), _mm_cvtsi32_si128(tail));
  return (SpecialMask(v) & 0xFF) == 0;  // the upper eight bytes are zero
}
#endif

// The number of leading bytes of [p, end) that are copied as they are.
[[gnu::always_inline]] inline std::size_t PlainPrefix(const unsigned char* p, const unsigned char* end) {
  const unsigned char* q = p;
#if defined(__SSE2__)
  if (end - p >= 16) {
    for (; end - q >= 16; q += 16) {
      if (const int mask = SpecialMask16(q)) return static_cast<std::size_t>(q - p + __builtin_ctz(mask));
    }
    if (q == end) return static_cast<std::size_t>(end - p);
    // The last 16 bytes overlap those already found plain, whose bits are 0.
    const unsigned char* last = end - 16;
    const int mask = SpecialMask16(last);
    return mask ? static_cast<std::size_t>(last - p + __builtin_ctz(mask)) : static_cast<std::size_t>(end - p);
  }
  if (end - p >= 4 && ShortIsPlain(p, end)) return static_cast<std::size_t>(end - p);
#endif
  while (q < end && kPlain[*q]) ++q;
  return static_cast<std::size_t>(q - p);
}

// Copies n bytes. The strings of a document are short (names, values and
// times of 1 to 40 bytes): two overlapping fixed-size copies, which compile
// to a few moves, beat a call to memcpy for each of them.
[[gnu::always_inline]] inline void CopyShort(void* to, const void* from, std::size_t n) {
  auto* d = static_cast<char*>(to);
  const auto* s = static_cast<const char*>(from);
  if (n > 32) {
    std::memcpy(d, s, n);
  } else if (n >= 16) {
    std::memcpy(d, s, 16);
    std::memcpy(d + n - 16, s + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(d, s, 8);
    std::memcpy(d + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(d, s, 4);
    std::memcpy(d + n - 4, s + n - 4, 4);
  } else {
    std::memcpy(d, s, n);
  }
}

// Writes JSON text into a buffer that the caller has sized by MaxLength and
// MaxStringLength, so no write checks for room.
class Writer {
 public:
  explicit Writer(char* p) : p_(p) {}
  char* Position() const noexcept { return p_; }

  template <std::size_t N>
  void Literal(const char (&text)[N]) {
    std::memcpy(p_, text, N - 1);
    p_ += N - 1;
  }
  void Char(char c) { *p_++ = c; }
  void Bytes(const char* data, std::size_t n) {
    CopyShort(p_, data, n);
    p_ += n;
  }
  void Bool(bool b) {
    if (b) {
      Literal("true");
    } else {
      Literal("false");
    }
  }

  // Almost every string the service writes is plain ASCII: it is copied in
  // one go, and only the rest of a string that needs escaping takes the
  // slow path.
  [[gnu::always_inline]] void String(std::string_view s) {
    Char('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* const end = p + s.size();
    const std::size_t plain = PlainPrefix(p, end);
    Copy(p, p + plain);
    if (plain != s.size()) EscapedRest(p + plain, end);
    Char('"');
  }

 private:
  // Writes [p, end), whose first byte needs attention.
  [[gnu::noinline]] void EscapedRest(const unsigned char* p, const unsigned char* const end) {
    const auto* run = p;  // start of the bytes not yet written
    while (p < end) {
      p += PlainPrefix(p, end);
      if (p == end) break;
      const unsigned char c = *p;
      if (c < 0x80) {
        Copy(run, p);
        Escape(c);
        run = ++p;
      } else if (const std::size_t n = Utf8SequenceLength(p, end); n != 0) {
        p += n;
      } else {
        Copy(run, p);
        Literal("\\ufffd");
        run = ++p;
      }
    }
    Copy(run, p);
  }

  void Copy(const unsigned char* from, const unsigned char* to) {
    const auto n = static_cast<std::size_t>(to - from);
    CopyShort(p_, from, n);
    p_ += n;
  }

  void Escape(unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
      case '"': Literal("\\\""); return;
      case '\\': Literal("\\\\"); return;
      case '\b': Literal("\\b"); return;
      case '\f': Literal("\\f"); return;
      case '\n': Literal("\\n"); return;
      case '\r': Literal("\\r"); return;
      case '\t': Literal("\\t"); return;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        std::memcpy(p_, u, sizeof u);
        p_ += sizeof u;
      }
    }
  }

  char* p_;
};

// Every input byte takes at most six output bytes (\u00XX, \ufffd).
constexpr std::size_t MaxStringLength(std::string_view s) { return 2 + 6 * s.size(); }

// The fixed text around the strings of each record.
constexpr char kHeaderOpen[] = "{\"TSB-Header\":{\"rollingStockNumber\":";
constexpr char kHeaderTime[] = ",\"timeOfGeneration\":";
constexpr char kHeaderClose[] = "},\"Device\":[";
constexpr char kDocumentClose[] = "]}";
constexpr char kDeviceOpen[] = "{\"deviceIdentification\":";
constexpr char kDeviceAvailable[] = ",\"deviceIsAvailable\":";
constexpr char kDeviceProperties[] = ",\"DeviceProperty\":[";
constexpr char kDeviceClose[] = "]}";
constexpr char kPropertyOpen[] = "{\"propertyName\":";
constexpr char kPropertyAvailable[] = ",\"propertyIsAvailable\":";
constexpr char kPropertyValue[] = ",\"propertyValue\":";
constexpr char kPropertyTime[] = ",\"timeOfMeasurement\":";

constexpr std::size_t kBoolLength = 5;  // "false"
constexpr std::size_t kDocumentFixed = sizeof kHeaderOpen + sizeof kHeaderTime + sizeof kHeaderClose + sizeof kDocumentClose;
constexpr std::size_t kDeviceFixed =
    1 + sizeof kDeviceOpen + sizeof kDeviceAvailable + kBoolLength + sizeof kDeviceProperties + sizeof kDeviceClose;
constexpr std::size_t kPropertyFixed =
    1 + sizeof kPropertyOpen + sizeof kPropertyAvailable + kBoolLength + sizeof kPropertyValue + sizeof kPropertyTime + 1;

// An upper bound of the length of the JSON text of `doc`.
std::size_t MaxLength(const DeviceStatus& doc) {
  std::size_t n = kDocumentFixed + MaxStringLength(doc.Header.RollingStockNumber) +
                  MaxStringLength(doc.Header.TimeOfGeneration);
  for (const auto& d : doc.Device) {
    n += kDeviceFixed + MaxStringLength(d.Identification);
    for (const auto& p : d.Properties) {
      n += kPropertyFixed + MaxStringLength(p.Name) + MaxStringLength(p.Value) + MaxStringLength(p.TimeOfMeasurement.View());
    }
  }
  return n;
}

void WriteDocument(Writer& w, const DeviceStatus& doc) {
  w.Literal(kHeaderOpen);
  w.String(doc.Header.RollingStockNumber);
  w.Literal(kHeaderTime);
  w.String(doc.Header.TimeOfGeneration);
  w.Literal(kHeaderClose);
  bool firstDevice = true;
  for (const auto& d : doc.Device) {
    if (!firstDevice) w.Char(',');
    firstDevice = false;
    w.Literal(kDeviceOpen);
    w.String(d.Identification);
    w.Literal(kDeviceAvailable);
    w.Bool(d.IsAvailable);
    w.Literal(kDeviceProperties);
    bool firstProperty = true;
    // Properties normally share one time of measurement: its JSON text is
    // written once and copied from the first occurrence after that.
    const StatusTime* lastTime = nullptr;
    const char* lastTimeJson = nullptr;
    std::size_t lastTimeJsonSize = 0;
    for (const auto& p : d.Properties) {
      if (!firstProperty) w.Char(',');
      firstProperty = false;
      w.Literal(kPropertyOpen);
      w.String(p.Name);
      w.Literal(kPropertyAvailable);
      w.Bool(p.IsAvailable);
      w.Literal(kPropertyValue);
      w.String(p.Value);
      w.Literal(kPropertyTime);
      if (lastTime != nullptr && p.TimeOfMeasurement == *lastTime) {
        w.Bytes(lastTimeJson, lastTimeJsonSize);
      } else {
        lastTimeJson = w.Position();
        w.String(p.TimeOfMeasurement.View());
        lastTimeJsonSize = static_cast<std::size_t>(w.Position() - lastTimeJson);
        lastTime = &p.TimeOfMeasurement;
      }
      w.Char('}');
    }
    w.Literal(kDeviceClose);
  }
  w.Literal(kDocumentClose);
}

// Appends at most `bound` bytes written by `write(Writer&)` to `out`.
template <typename Write>
void AppendBounded(std::string& out, std::size_t bound, Write write) {
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + bound, [&](char* buf, std::size_t) {
    Writer w(buf + old);
    write(w);
    return static_cast<std::size_t>(w.Position() - buf);
  });
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  AppendBounded(out, MaxStringLength(s), [&](Writer& w) { w.String(s); });
}

void AppendJson(std::string& out, const DeviceStatus& doc) {
  AppendBounded(out, MaxLength(doc), [&](Writer& w) { WriteDocument(w, doc); });
}

std::string ToJson(const DeviceStatus& doc) {
  std::string out;
  AppendJson(out, doc);
  return out;
}

}  // namespace kestrel::status
