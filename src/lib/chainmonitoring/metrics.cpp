/*
 * Holds the name rule and the text rendering that the metrics share. MarshalLines joins type and
 * unit, title and value into one line and adds a threshold when there is one. The unit, rate,
 * threshold and formatter setters each keep the first real value they get, so later calls change
 * nothing.
 */
#include "chainmonitoring/metrics.h"

#include <fmt/format.h>

namespace kestrel::chainmonitoring {

const Error ErrInvalidTitle = Error::New("invalid title, contains spaces or special characters");
const FloatFormatter kDefaultFloatFormatter(1);

namespace {

constexpr bool isNameChar(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

}  // namespace

// An empty name passes, which ValidateNames relies on for metrics without a subtitle. Bytes of
// non-ASCII UTF-8 characters fail.
bool IsValidName(std::string_view name) noexcept {
  for (unsigned char c : name) {
    if (!isNameChar(c)) return false;
  }
  return true;
}

// A whole run of invalid characters gives one replacement: "a/:b" with "_" becomes "a_b". The
// replacement itself is not checked.
std::string ReplaceInvalidCharacters(std::string_view in, std::string_view replacement) {
  std::string out;
  out.reserve(in.size());
  bool inRun = false;
  for (unsigned char c : in) {
    if (isNameChar(c)) {
      out += static_cast<char>(c);
      inRun = false;
    } else if (!inRun) {
      out += replacement;
      inRun = true;
    }
  }
  return out;
}

Error ValidateNames(std::string_view title, std::string_view subtitle) {
  if (!IsValidName(title) || !IsValidName(subtitle)) return ErrInvalidTitle;
  return {};
}

// Precision 0 selects plain "%f", not zero digits: 1.5 gives "1.500000". Format repeats this rule,
// so change both together.
std::string FloatFormatter::GetFormatString() const {
  return precision_ == 0 ? std::string("%f") : fmt::format("%.{}f", precision_);
}

std::string FloatFormatter::Format(double value) const {
  // The same text as printf with GetFormatString(): "%f" prints six digits.
  return fmt::format("{:.{}f}", value, precision_ == 0 ? 6u : precision_);
}

std::string GetValueString(double value, const Formatter* customFormatter) {
  // The cast gives null both for a null formatter and for one of another type; either way the
  // default applies.
  const auto* custom = dynamic_cast<const FloatFormatter*>(customFormatter);
  return (custom != nullptr ? *custom : kDefaultFloatFormatter).Format(value);
}

std::string GetValueString(uint64_t value, const Formatter*) { return fmt::format("{}", value); }

template <typename T>
std::vector<std::string> GenericMetric<T>::GetIdentifier() const {
  if (IsMulti()) return {title_, subtitle_};
  return {title_};
}

template <typename T>
std::string GenericMetric<T>::GetTitle() const {
  if (IsMulti()) return fmt::format("{},{}", title_, subtitle_);
  return title_;
}

template <typename T>
std::string GenericMetric<T>::getTypeUnit() const {
  std::string text = IsMulti() ? "multi," : "";
  text += String(metricType_);
  const bool isRate = metricType_ == MetricType::Rate;
  if (isRate || metricType_ == MetricType::Gauge) {
    // The colon is written once, before whichever of unit and rate follows. Types other than Rate
    // and Gauge show no unit even if one is set.
    if (unit_ != Unit::None || (isRate && rate_ != UnitRate::None)) {
      text += ':';
      text += String(unit_);
    }
    if (isRate && rate_ != UnitRate::None) text += String(rate_);
  }
  return text;
}

template <typename T>
std::vector<std::string> GenericMetric<T>::MarshalLines() {
  // A metric that has no value yet yields no line, rather than a zero.
  if (!valueSet_.load(std::memory_order_acquire)) return {};
  // Read through the owner's accessor; format without the lock.
  const T value = this->GetValue();
  std::string line = fmt::format("{} {} {}", getTypeUnit(), GetTitle(), GetValueString(value, formatter_.get()));
  if (threshold_ != T{}) {  // NaN included
    line += ' ';
    line += GetValueString(threshold_);
  }
  return {std::move(line)};
}

template <typename T>
void GenericMetric<T>::setUnit(Unit unit) noexcept {
  if (unit_ == Unit::None) unit_ = unit;
}

template <typename T>
void GenericMetric<T>::setRate(UnitRate rate) noexcept {
  if (rate_ == UnitRate::None) rate_ = rate;
}

template <typename T>
void GenericMetric<T>::setThreshold(T threshold) noexcept {
  // Zero doubles as "not set": setting zero leaves the threshold open for a later call, and
  // MarshalLines prints none.
  if (threshold_ == T{}) threshold_ = threshold;
}

template <typename T>
void GenericMetric<T>::setFormatter(std::shared_ptr<const Formatter> formatter) noexcept {
  if (!formatter_) formatter_ = std::move(formatter);
}

// The member templates are defined in this file, so a further value type needs its own
// instantiation here or it will not link.
template class GenericMetric<double>;
template class GenericMetric<uint64_t>;

Result<std::shared_ptr<GaugeMetric>> NewGauge(std::string_view title, std::string_view subtitle) {
  if (Error err = ValidateNames(title, subtitle)) return std::unexpected(err);
  return std::shared_ptr<GaugeMetric>(new GaugeMetric(std::string(title), std::string(subtitle), MetricType::Gauge));
}

}  // namespace kestrel::chainmonitoring
