// Log lines for the journal. When systemd connects standard output or
// standard error to journald, a line may begin with a syslog priority prefix
// such as "<3>", which journald takes as the line's priority and strips
// (sd-daemon(3)); without one every line is info. On a terminal, a file or a
// pipe lines are written without it.
//
//   const bool journal = logging::IsJournalStream(1);
//   logging::AppendLines(out, "Failed to fire hook: broken pipe\n", Level::kError, journal);
#pragma once

#include <string>
#include <string_view>

#include "logging/level.h"

namespace kestrel::logging {

// True when `fd` is the stream that systemd connected to the journal:
// JOURNAL_STREAM ("<device>:<inode>", decimal) names the file that `fd`
// refers to. A descriptor that points elsewhere (a child that inherited the
// variable but writes to a file or a pipe) is not, nor is any descriptor
// when the variable is unset or malformed. Reads the environment.
bool IsJournalStream(int fd);

// The prefix of `level`: "<2>" (crit) for panic and fatal, "<3>" error,
// "<4>" warning, "<6>" info, "<7>" debug and trace. Panic is not "<0>":
// emerg means the whole system is unusable, and journald writes it to every
// terminal.
std::string_view JournalPriority(Level level) noexcept;

// Appends `text`, one or more lines, to `out`; with `journal`, each line
// begins with `level`'s prefix, so a line of its own never falls back to
// info.
void AppendLines(std::string& out, std::string_view text, Level level, bool journal);

}  // namespace kestrel::logging
