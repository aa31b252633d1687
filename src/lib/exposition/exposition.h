// Writer: a metrics page in the Prometheus text format 0.0.4 or in
// OpenMetrics 1.0, written family by family into a string.
//
//   std::string page;
//   exposition::Writer w(exposition::FormatFor(acceptHeader), page);
//   w.Family("kestrel_frames_received", exposition::Type::kCounter, "Datagrams taken from each feed's socket.");
//   w.Sample({{"feed", "diag"}}, diagReceived);   // kestrel_frames_received_total{feed="diag"} 12
//   ...
//   w.End();                                      // "# EOF" in OpenMetrics
//
// A counter's family is named without "_total": its samples get the suffix,
// and so do its HELP and TYPE lines in the text format, where the family
// carries the sample's name. Label values and help texts are escaped as
// each format asks. Numbers: integers in decimal; floats in the shortest
// form that reads back the same, with ".0" after a whole number in
// OpenMetrics (its canonical form, which the histogram's "le" needs too).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace kestrel::exposition {

enum class Format { kText, kOpenMetrics };

// The format an Accept header asks for: OpenMetrics when it names
// application/openmetrics-text (with a quality above 0), the text format
// otherwise.
Format FormatFor(std::string_view accept);

// The Content-Type of a page in `format`.
std::string_view ContentType(Format format);

enum class Type { kCounter, kGauge, kHistogram };

struct Label {
  std::string_view name;
  std::string_view value;
};
using Labels = std::initializer_list<Label>;

class Writer {
 public:
  Writer(Format format, std::string& out) : format_(format), out_(out) {}

  // Starts a family: its HELP and TYPE lines.
  void Family(std::string_view name, Type type, std::string_view help);

  // One sample of the current counter or gauge family.
  void Sample(Labels labels, std::uint64_t value);
  void Sample(Labels labels, double value);

  // The samples of one histogram of the current family: `bounds` are the
  // buckets' upper bounds in ascending order (+Inf is added), `counts` the
  // observations that fell into each of them (not cumulative) and, as the
  // last element, those above the last bound.
  void Histogram(Labels labels, std::span<const double> bounds, std::span<const std::uint64_t> counts,
                 double sum);

  // Ends the page ("# EOF" in OpenMetrics).
  void End();

 private:
  void sampleName(std::string_view suffix, Labels labels, const Label* extra = nullptr);

  const Format format_;
  std::string& out_;
  std::string family_;
  Type type_ = Type::kGauge;
};

}  // namespace kestrel::exposition
