// The `chainmonitoring` configuration section.
#pragma once

#include <chrono>
#include <string>

namespace kestrel::chainmonitoring {

struct Config {
  std::string Service;         // service: Checkmk service name; required
  std::string SpoolDirectory;  // spool_directory: missing or empty means the Checkmk default
  std::string SpoolFileName;   // spool_file_name: empty or invalid means the service in lower case
  std::chrono::nanoseconds FlushInterval{0};        // flush_interval: 0 means 5s
  std::chrono::nanoseconds AggregationInterval{0};  // aggregation_interval: 0 means 1m
  bool IsDisabled = false;     // is_disabled: start nothing, write no file
};

template <typename V>
void VisitFields(Config& r, V& v) {
  v("service", r.Service);
  v("spool_directory", r.SpoolDirectory);
  v("spool_file_name", r.SpoolFileName);
  v("flush_interval", r.FlushInterval);
  v("aggregation_interval", r.AggregationInterval);
  v("is_disabled", r.IsDisabled);
}

}  // namespace kestrel::chainmonitoring
