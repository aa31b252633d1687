// The standard process metrics of a Prometheus client, read from /proc
// when a page is rendered: process_cpu_seconds_total,
// process_resident_memory_bytes, process_open_fds, process_max_fds and
// process_start_time_seconds.
#pragma once

#include <optional>

#include "exposition/exposition.h"

namespace kestrel::exposition {

struct ProcessStats {
  double cpuSeconds = 0;         // user and system time
  double residentBytes = 0;
  double openFds = 0;
  double maxFds = 0;             // the soft limit on open files
  double startTimeSeconds = 0;   // Unix time
};

// This process's figures now; none when /proc cannot be read.
std::optional<ProcessStats> ReadProcessStats();

// Writes the five families; nothing when the figures cannot be read.
void WriteProcessFamilies(Writer& writer);

}  // namespace kestrel::exposition
