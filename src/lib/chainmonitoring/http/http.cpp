/*
 * Turns the timestamps of one HTTP request into a sample in a histogram named after the title, an
 * optional path pattern and the status class. End drives this: it reads the clock, has GetDuration
 * pick the starting point, then files through held recorders or through a lookup by name. A trace
 * can time request after request when Restart runs between them. Recorders may outlive a trace and
 * are added as new names turn up.
 */
#include "chainmonitoring/http/http.h"

#include <fmt/format.h>

#include <utility>

#include "chainmonitoring/chainmonitoring.h"
#include "chainmonitoring/metrics.h"

namespace kestrel::chainmonitoring::http {
namespace {

// The "/"-separated segments of `s`; "/a/" gives "", "a", "".
std::vector<std::string_view> splitSegments(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t slash = s.find('/');
    out.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    s.remove_prefix(slash + 1);
  }
}

bool matches(std::string_view pattern, std::string_view path) {
  const auto want = splitSegments(pattern);
  const auto have = splitSegments(path);
  const bool rest = want.back() == "*";
  const std::size_t fixed = rest ? want.size() - 1 : want.size();
  if (rest ? have.size() < want.size() : have.size() != want.size()) return false;
  for (std::size_t i = 0; i < fixed; ++i) {
    if (!want[i].starts_with(':') && want[i] != have[i]) return false;
  }
  return true;
}

}  // namespace

Error PathPatternMatcher::AddPattern(std::string pattern) {
  if (!pattern.starts_with('/')) return Error::New("pattern must start with \"/\"");
  const std::size_t star = pattern.find('*');
  // The check above puts "/" at index 0, so star is at least 1 and star - 1 stays in range. As
  // find gives the first "*", a pattern with two of them fails here too.
  if (star != std::string::npos && (star != pattern.size() - 1 || pattern[star - 1] != '/')) {
    return Error::New("\"*\" is allowed only as the whole last segment of a pattern");
  }
  patterns_.push_back(std::move(pattern));
  return {};
}

Result<std::string> PathPatternMatcher::GetMatch(std::string_view path) const {
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (matches(*it, path)) return *it;
  }
  return std::unexpected(Error::New(fmt::format("path \"{}\" cannot be matched to a pattern", path)));
}

// Each recorder sits behind its own unique_ptr, so references handed out, and the pointers kept in
// byClass_, stay valid when the vector grows.
HistogramRecorder& TraceRecorders::For(std::string_view name) {
  for (const auto& recorder : recorders_) {
    if (recorder->Title() == name) return *recorder;
  }
  return *recorders_.emplace_back(std::make_unique<HistogramRecorder>(name));
}

HistogramRecorder& TraceRecorders::ForStatusClass(std::string_view title, int c) {
  // The kept pointers belong to one title. Another title clears them, but their recorders stay in
  // recorders_ and are found again by name.
  if (title != classTitle_) {
    classTitle_.assign(title);
    byClass_ = {};
  }
  // c is used as the index unchecked, so it must lie within 0 to 5; End passes 2, 4 or 5.
  HistogramRecorder*& kept = byClass_[static_cast<std::size_t>(c)];
  if (kept == nullptr) kept = &For(fmt::format("{}_{}xx", title, c));
  return *kept;
}

HttpClientTrace::HttpClientTrace(std::string title, std::shared_ptr<const PathPatternMatcher> pm, NowFunc now,
                                 std::shared_ptr<TraceRecorders> recorders)
    : title_(std::move(title)),
      pm_(std::move(pm)),
      now_(now ? std::move(now) : NowFunc(&Clock::now)),
      recorders_(std::move(recorders)) {}

Result<std::chrono::nanoseconds> HttpClientTrace::GetDuration() const {
  // The fallbacks cover requests that skip steps: without a lookup t0 is unset, and without a new
  // connection t1 is unset too, which leaves t3.
  constexpr Clock::time_point unset{};
  if (t7_ == unset) return std::unexpected(Error::New("cannot calculate duration from zero end time"));
  if (t0_ != unset) return t7_ - t0_;
  if (t1_ != unset) return t7_ - t1_;
  return t7_ - t3_;
}

// Clearing t1 matters most: ConnectStarted writes it only while unset, so an old value would stay
// and stretch the next duration.
void HttpClientTrace::Restart() {
  t0_ = t1_ = t2_ = t3_ = t7_ = Clock::time_point{};
  success_ = false;
}

Error HttpClientTrace::End(const Response& r) {
  // The clock is read first, so that building the name and finding the histogram do not count
  // towards the duration.
  t7_ = now_();
  // Set before the error returns below, so IsSuccess also answers for a status that records
  // nothing, such as 304.
  success_ = r.StatusCode < 300;
  const Result<std::chrono::nanoseconds> duration = GetDuration();
  if (!duration) return duration.error();

  // The cast drops the fraction: 12.9 ms is filed as 12.
  const auto ms = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(*duration).count());
  const int c = r.StatusCode / 100;
  // Without a matcher the name depends only on title and class, so the kept recorder serves and no
  // string is built. Other classes fall through to the error of GetTitleSuffix.
  if (recorders_ && !pm_ && (c == 2 || c == 4 || c == 5)) {
    recorders_->ForStatusClass(title_, c).Append(ms, Unit::Milliseconds);
    return {};
  }
  std::string name = title_;
  if (pm_) {
    Result<std::string> match = pm_->GetMatch(r.Path);
    if (!match) return match.error();
    const std::string part = RemoveExtraSeparators(ReplaceInvalidCharacters(*match, "_"));
    if (!part.empty()) name += "_" + part;
  }
  Result<std::string> suffix = GetTitleSuffix(r.StatusCode);
  if (!suffix) return suffix.error();
  name += "_" + *suffix;

  if (recorders_) {
    recorders_->For(name).Append(ms, Unit::Milliseconds);
    return {};
  }
  std::shared_ptr<HistogramMetric> histogram = Histogram(name);
  if (!histogram) return Error::New(fmt::format("no histogram for title {}", name));
  histogram->WithUnit(Unit::Milliseconds).Append(ms);
  return {};
}

Result<std::shared_ptr<HttpClientTrace>> NewHttpClientTrace(std::string_view title,
                                                            std::shared_ptr<const PathPatternMatcher> pm,
                                                            HttpClientTrace::NowFunc now,
                                                            std::shared_ptr<TraceRecorders> recorders) {
  // IsValidName accepts an empty name, hence the separate test.
  if (title.empty() || !IsValidName(title)) {
    return std::unexpected(Error::New("invalid title name, contains spaces or special characters"));
  }
  return std::make_shared<HttpClientTrace>(std::string(title), std::move(pm), std::move(now), std::move(recorders));
}

Result<std::string> GetTitleSuffix(int responseCode) {
  if (responseCode >= 200 && responseCode <= 299) return std::string("2xx");
  if (responseCode >= 400 && responseCode <= 499) return std::string("4xx");
  if (responseCode >= 500 && responseCode <= 599) return std::string("5xx");
  return std::unexpected(Error::New(fmt::format("not interested in response code {}", responseCode)));
}

std::string RemoveExtraSeparators(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  for (char c : title) {
    if (c == '_' && !out.empty() && out.back() == '_') continue;
    out.push_back(c);
  }
  // Runs are already collapsed, so one character at each end is enough; a lone "_" becomes empty.
  if (out.starts_with('_')) out.erase(0, 1);
  if (out.size() > 1 && out.back() == '_') out.pop_back();
  return out;
}

}  // namespace kestrel::chainmonitoring::http
