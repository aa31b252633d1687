/*
 * Writes metrics in the Prometheus text format or in OpenMetrics. FormatFor picks the format from
 * an Accept header and ContentType gives the matching header value. A Writer then appends to out_:
 * Family must come before its samples, because Sample and Histogram take the family name, and
 * Sample the type, from what Family last stored. End comes last, as it writes the OpenMetrics end
 * marker.
 */
#include "exposition/exposition.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

namespace kestrel::exposition {
namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Escapes `text` for a label value (quotes too) or a help text.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"':
        out += quotes ? "\\\"" : "\"";
        break;
      default: out += c;
    }
  }
}

std::string_view typeName(Type type) {
  switch (type) {
    case Type::kCounter: return "counter";
    case Type::kHistogram: return "histogram";
    case Type::kGauge: break;
  }
  return "gauge";
}

// A float in the shortest form that reads back the same; a whole number
// gets ".0" in OpenMetrics.
void appendNumber(std::string& out, Format format, double value) {
  // fmt would spell these values "nan" and "inf", so the spellings the formats use are written out
  // here.
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else if (format == Format::kOpenMetrics && value == std::trunc(value) && std::fabs(value) < 1e15) {
    // 3 becomes "3.0". From 1e15 up the shortest form is used, which avoids a long run of digits.
    fmt::format_to(std::back_inserter(out), "{:.1f}", value);
  } else {
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

}  // namespace

Format FormatFor(std::string_view accept) {
  // Media ranges are separated by commas, their parameters by semicolons.
  while (!accept.empty()) {
    const std::size_t comma = accept.find(',');
    std::string_view range = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    const std::size_t semicolon = range.find(';');
    // Other media ranges are skipped and their q values are not compared: OpenMetrics is chosen as
    // soon as one of its ranges is not refused, even if text/plain is weighted higher.
    if (!equalsNoCase(trim(range.substr(0, semicolon)), "application/openmetrics-text")) continue;
    bool refused = false;
    while (semicolon != std::string_view::npos && !range.empty()) {
      // The search starts at 1 to step over the semicolon that begins `range` after the first
      // pass. For "application/openmetrics-text;q=0" the first pass yields a piece of the media
      // type, which is no q parameter, and leaves ";q=0"; the second yields "q=0".
      const std::size_t next = range.find(';', 1);
      std::string_view param = trim(range.substr(1, next == std::string_view::npos ? next : next - 1));
      range = next == std::string_view::npos ? std::string_view() : range.substr(next);
      if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        // strtod gives 0 for text that is no number, so "q=x" refuses the range just as "q=0"
        // does.
        refused = std::strtod(std::string(param.substr(2)).c_str(), nullptr) <= 0;
      }
    }
    if (!refused) return Format::kOpenMetrics;
  }
  return Format::kText;
}

std::string_view ContentType(Format format) {
  return format == Format::kOpenMetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                        : "text/plain; version=0.0.4; charset=utf-8";
}

void Writer::Family(std::string_view name, Type type, std::string_view help) {
  family_.assign(name);
  type_ = type;
  // The text format names a counter's family as its samples are named.
  const std::string_view suffix = type == Type::kCounter && format_ == Format::kText ? "_total" : "";
  out_ += "# HELP ";
  out_ += name;
  out_ += suffix;
  out_ += ' ';
  if (format_ == Format::kOpenMetrics) {
    appendEscaped(out_, help, true);
  } else {
    appendEscaped(out_, help, false);
  }
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += suffix;
  out_ += ' ';
  out_ += typeName(type);
  out_ += '\n';
}

void Writer::sampleName(std::string_view suffix, Labels labels, const Label* extra) {
  out_ += family_;
  out_ += suffix;
  // Without labels the braces are left out: "name 5" rather than "name{} 5".
  if (labels.size() == 0 && extra == nullptr) {
    out_ += ' ';
    return;
  }
  out_ += '{';
  bool first = true;
  auto label = [&](const Label& l) {
    if (!first) out_ += ',';
    first = false;
    out_ += l.name;
    out_ += "=\"";
    appendEscaped(out_, l.value, true);
    out_ += '"';
  };
  for (const Label& l : labels) label(l);
  if (extra != nullptr) label(*extra);
  out_ += "} ";
}

void Writer::Sample(Labels labels, std::uint64_t value) {
  // Counter samples end in "_total" in both formats, though Family adds it to the header lines
  // only in the text format. Integers bypass appendNumber and so never gain ".0".
  sampleName(type_ == Type::kCounter ? "_total" : "", labels);
  fmt::format_to(std::back_inserter(out_), "{}\n", value);
}

void Writer::Sample(Labels labels, double value) {
  sampleName(type_ == Type::kCounter ? "_total" : "", labels);
  appendNumber(out_, format_, value);
  out_ += '\n';
}

void Writer::Histogram(Labels labels, std::span<const double> bounds, std::span<const std::uint64_t> counts,
                       double sum) {
  std::uint64_t cumulative = 0;
  std::string le;
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    // Input counts are per bucket, output counts are running totals: bounds {1, 5} with counts {2,
    // 3, 1} give 2, 5 and, for "+Inf", 6. A missing count is taken as 0.
    cumulative += i < counts.size() ? counts[i] : 0;
    le.clear();
    if (i == bounds.size()) {
      le = "+Inf";
    } else {
      appendNumber(le, format_, bounds[i]);
    }
    const Label bucket{"le", le};
    sampleName("_bucket", labels, &bucket);
    fmt::format_to(std::back_inserter(out_), "{}\n", cumulative);
  }
  sampleName("_sum", labels);
  appendNumber(out_, format_, sum);
  out_ += '\n';
  sampleName("_count", labels);
  // This is the same total as in the "+Inf" bucket, so the two always agree.
  fmt::format_to(std::back_inserter(out_), "{}\n", cumulative);
}

void Writer::End() {
  if (format_ == Format::kOpenMetrics) out_ += "# EOF\n";
}

}  // namespace kestrel::exposition
