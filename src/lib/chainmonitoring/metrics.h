// The chain-monitoring metric model: the interfaces every metric offers, the
// name rule, the generic core of the simple kinds and the gauge.
//
// Every metric carries its own mutex, the innermost lock of the library:
// nothing else is locked while it is held. Value access is thread-safe; the
// `With...` setters are meant for the creator, right after creation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "chainmonitoring/metrics_units.h"
#include "errors/error.h"

namespace kestrel::chainmonitoring {

// The error of every creation with a name that breaks the name rule.
extern const Error ErrInvalidTitle;

class Identifiable {
 public:
  virtual ~Identifiable() = default;
  // The title, then the subtitle when there is one. Fixed at creation.
  virtual std::vector<std::string> GetIdentifier() const = 0;
  virtual MetricType GetMetricType() const = 0;
  // The title, or "title,subtitle".
  virtual std::string GetTitle() const = 0;
};

class Marshaler {
 public:
  virtual ~Marshaler() = default;
  // The metric's spool lines, possibly none.
  virtual std::vector<std::string> MarshalLines() = 0;
};

class Counter {
 public:
  virtual ~Counter() = default;
  virtual void Increment() = 0;
  virtual void IncrementBy(int64_t n) = 0;
};

template <typename T>
class Metric : public Identifiable, public Marshaler {
 public:
  virtual T GetValue() const = 0;
  virtual void SetValue(T value) = 0;
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  // A printf-style format for one number.
  virtual std::string GetFormatString() const = 0;
};

// Fixed-point text with `precision` digits after the point; precision 0
// means the printf default of six digits ("%f").
class FloatFormatter final : public Formatter {
 public:
  explicit constexpr FloatFormatter(unsigned precision) : precision_(precision) {}
  std::string GetFormatString() const override;
  std::string Format(double value) const;

 private:
  unsigned precision_;
};

// The format of every metric without one of its own: one digit ("%.1f").
extern const FloatFormatter kDefaultFloatFormatter;

// True when `name` holds only ASCII letters, digits, "_", "-" and ".". The
// empty name is valid.
bool IsValidName(std::string_view name) noexcept;
// `in` with every maximal run of characters outside the name rule replaced by
// one copy of `replacement`.
std::string ReplaceInvalidCharacters(std::string_view in, std::string_view replacement);

// The text of one value: floats in the custom FloatFormatter's format, else
// the default one; unsigned integers in plain decimal.
std::string GetValueString(double value, const Formatter* customFormatter = nullptr);
std::string GetValueString(uint64_t value, const Formatter* customFormatter = nullptr);

// The shared core of the simple kinds over T (double or uint64_t). Identity,
// unit, rate, threshold and formatter are fixed once the metric is shared;
// the value and whether it is set are atomics, so that recording (a frame's
// count on the road) takes no lock: the value is stored before the flag, and
// a flush that sees the flag sees that value or a later one.
template <typename T>
class GenericMetric : public Metric<T> {
  static_assert(std::is_same_v<T, double> || std::is_same_v<T, uint64_t>);

 public:
  std::vector<std::string> GetIdentifier() const override;
  MetricType GetMetricType() const override { return metricType_; }
  std::string GetTitle() const override;
  bool IsMulti() const noexcept { return !subtitle_.empty(); }
  T GetThreshold() const noexcept { return threshold_; }

  T GetValue() const override { return value_.load(std::memory_order_acquire); }
  void SetValue(T value) override {
    value_.store(value, std::memory_order_release);
    valueSet_.store(true, std::memory_order_release);
  }

  // One line once a value is set: "<type-unit> <title> <value>[ <threshold>]".
  std::vector<std::string> MarshalLines() override;

 protected:
  // `title` and `subtitle` must already satisfy the name rule.
  GenericMetric(std::string title, std::string subtitle, MetricType metricType)
      : title_(std::move(title)), subtitle_(std::move(subtitle)), metricType_(metricType) {}

  // The type and unit field of the line, e.g. "multi,rate:/m".
  std::string getTypeUnit() const;
  // Each sets its field only while it is unset.
  void setUnit(Unit unit) noexcept;
  void setRate(UnitRate rate) noexcept;
  void setThreshold(T threshold) noexcept;
  void setFormatter(std::shared_ptr<const Formatter> formatter) noexcept;

  std::atomic<T> value_{};
  std::atomic<bool> valueSet_{false};

 private:
  const std::string title_;
  const std::string subtitle_;
  const MetricType metricType_;
  T threshold_{};  // 0 means none
  Unit unit_ = Unit::None;
  UnitRate rate_ = UnitRate::None;
  std::shared_ptr<const Formatter> formatter_;  // none means kDefaultFloatFormatter
};

extern template class GenericMetric<double>;
extern template class GenericMetric<uint64_t>;

// Validates the name parts of a new metric: ErrInvalidTitle or none.
Error ValidateNames(std::string_view title, std::string_view subtitle);

// A metric over T with locked value access.
template <typename T>
class SimpleMetric : public GenericMetric<T> {
 public:
  SimpleMetric& WithUnit(Unit unit) noexcept {
    this->setUnit(unit);
    return *this;
  }
  SimpleMetric& WithThreshold(T threshold) noexcept {
    this->setThreshold(threshold);
    return *this;
  }
  SimpleMetric& WithFormatter(std::shared_ptr<const Formatter> formatter) noexcept {
    this->setFormatter(std::move(formatter));
    return *this;
  }

 protected:
  using GenericMetric<T>::GenericMetric;
};

// A float metric of type gauge.
class GaugeMetric final : public SimpleMetric<double> {
 public:
  GaugeMetric& WithUnit(Unit unit) noexcept {
    setUnit(unit);
    return *this;
  }

 private:
  friend Result<std::shared_ptr<GaugeMetric>> NewGauge(std::string_view title, std::string_view subtitle);
  using SimpleMetric<double>::SimpleMetric;
};

// A new unset gauge named title (and subtitle, when not empty), or ErrInvalidTitle.
Result<std::shared_ptr<GaugeMetric>> NewGauge(std::string_view title, std::string_view subtitle);

}  // namespace kestrel::chainmonitoring
