// The `logging` configuration section: standard output and log files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::logging {

struct LogFile {
  std::string Filename;                    // filename: path of the active log file
  std::optional<std::string> LevelFilter;  // level_filter: most verbose level; absent means info
  std::optional<int64_t> SizeLimit;        // size_limit_in_mb: rotation size in MiB; absent means 5
};

template <typename V>
void VisitFields(LogFile& r, V& v) {
  v("filename", r.Filename);
  v("level_filter", r.LevelFilter);
  v("size_limit_in_mb", r.SizeLimit);
}

struct Config {
  std::string StdoutLevel;      // stdout_level: most verbose level on standard output
  bool DisableStdout = false;   // disable_stdout: nothing on standard output
  std::string StdoutFormatter;  // stdout_formatter: "text" (also when empty) or "json"
  std::vector<LogFile> LogFiles;  // log_files: JSON log files, in this order
};

template <typename V>
void VisitFields(Config& r, V& v) {
  v("stdout_level", r.StdoutLevel);
  v("disable_stdout", r.DisableStdout);
  v("stdout_formatter", r.StdoutFormatter);
  v("log_files", r.LogFiles);
}

}  // namespace kestrel::logging
