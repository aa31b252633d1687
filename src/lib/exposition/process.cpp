#include "exposition/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace kestrel::exposition {
namespace {

// Reads the small file `path` whole into `buffer`; its length, or -1.
ssize_t readSmallFile(const char* path, char* buffer, std::size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t total = 0;
  while (total + 1 < size) {
    const ssize_t n = ::read(fd, buffer + total, size - 1 - total);
    if (n < 0) {
      ::close(fd);
      return -1;
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buffer[total] = '\0';
  return static_cast<ssize_t>(total);
}

// The boot time (Unix seconds) from /proc/stat's "btime"; read once.
double bootTime() {
  static const double btime = [] {
    std::array<char, 16384> buffer{};
    if (readSmallFile("/proc/stat", buffer.data(), buffer.size()) < 0) return -1.0;
    const char* line = std::strstr(buffer.data(), "\nbtime ");
    return line == nullptr ? -1.0 : std::strtod(line + 7, nullptr);
  }();
  return btime;
}

}  // namespace

std::optional<ProcessStats> ReadProcessStats() {
  std::array<char, 1024> stat{};
  if (readSmallFile("/proc/self/stat", stat.data(), stat.size()) <= 0) return std::nullopt;
  // The command name, field 2, may hold blanks and parentheses: the fields
  // after it start behind its last ')'.
  const char* rest = std::strrchr(stat.data(), ')');
  if (rest == nullptr) return std::nullopt;
  // Field 3 (state) is the first behind it; utime is 14, stime 15,
  // starttime 22.
  std::array<unsigned long long, 23> field{};
  const char* p = rest + 1;
  for (int i = 3; i <= 22; ++i) {
    while (*p == ' ') ++p;
    field[i] = std::strtoull(p, nullptr, 10);  // the state, field 3, is a letter: 0
    while (*p != ' ' && *p != '\0') ++p;
  }
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double boot = bootTime();
  if (ticks <= 0 || boot < 0) return std::nullopt;

  ProcessStats stats;
  stats.cpuSeconds = static_cast<double>(field[14] + field[15]) / ticks;
  stats.startTimeSeconds = boot + static_cast<double>(field[22]) / ticks;
  // Resident pages from statm: the same count as stat's rss field, and one
  // that emulators (qemu-user) pass through rather than leave at 0.
  std::array<char, 128> statm{};
  if (readSmallFile("/proc/self/statm", statm.data(), statm.size()) > 0) {
    const char* resident = std::strchr(statm.data(), ' ');
    if (resident != nullptr) {
      stats.residentBytes =
          std::strtod(resident + 1, nullptr) * static_cast<double>(::sysconf(_SC_PAGESIZE));
    }
  }

  if (DIR* dir = ::opendir("/proc/self/fd")) {
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    stats.openFds = count - 1;  // not the directory's own descriptor
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    stats.maxFds = static_cast<double>(limit.rlim_cur);
  }
  return stats;
}

void WriteProcessFamilies(Writer& writer) {
  const std::optional<ProcessStats> stats = ReadProcessStats();
  if (!stats) return;
  writer.Family("process_cpu_seconds", Type::kCounter, "Total user and system CPU time spent in seconds.");
  writer.Sample({}, stats->cpuSeconds);
  writer.Family("process_resident_memory_bytes", Type::kGauge, "Resident memory size in bytes.");
  writer.Sample({}, stats->residentBytes);
  writer.Family("process_open_fds", Type::kGauge, "Number of open file descriptors.");
  writer.Sample({}, stats->openFds);
  writer.Family("process_max_fds", Type::kGauge, "Maximum number of open file descriptors.");
  writer.Sample({}, stats->maxFds);
  writer.Family("process_start_time_seconds", Type::kGauge,
                "Start time of the process since unix epoch in seconds.");
  writer.Sample({}, stats->startTimeSeconds);
}

}  // namespace kestrel::exposition
