/*
 * Drives the process-wide logger from configuration to output and compares the exact text that
 * reaches standard output, standard error and the log files. The LoggerTest fixture puts captured
 * descriptors, a manual clock and a fixed UTC offset under the logger, so expected timestamps can
 * be written out as constants. The usual order is InitLogger, some entries, Flush, then reading:
 * after set-up, lines may be written later than the call that logged them, and Flush returns false
 * when some were lost. Fatal entries are logged in forked children that share the captured
 * descriptors, and one test drives an FdOutput directly, without the logger.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "logging/logging.h"
#include "logging/output.h"
#include "support/scoped_env.h"
#include "test_support.h"

namespace kestrel::logging {
namespace {

using namespace std::chrono_literals;
using testing::CapturedFd;
using testing::Lines;
using testing::ManualClock;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using Strings = std::vector<std::string>;

// Every test starts from the pre-set-up logger writing into captured
// descriptors, with the clock at 2024-11-08T11:53:40.123Z in a zone of
// +01:00, and leaves the process-wide logger as it found it.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  // Runs before the fixture's members are destroyed; the logger must let go of their descriptors,
  // and of a clock function that reads clock_, while they still exist.
  void TearDown() override { ResetForTesting(); }

  // Puts a fresh pre-set-up logger in place. A negative stdoutFd selects the captured out_; a test
  // that needs another standard output passes its own descriptor and remains its owner. The offset
  // of 3600 seconds turns the clock's 11:53:40Z into the 12:53:40+01:00 of the expected lines.
  void Reset(int stdoutFd = -1) {
    ResetForTesting({.stdoutFd = stdoutFd >= 0 ? stdoutFd : out_.Fd(),
                     .stderrFd = err_.Fd(),
                     .clock = clock_.AsFunction(),
                     .utcOffset = [](auto) { return 3600L; }});
  }

  // The name may contain a directory, as in "logs/app.log"; it is not created here, so the logger
  // has to make it. No size limit is given, which selects the default.
  LogFile File(const std::string& name, std::optional<std::string> filter = std::nullopt) {
    return {.Filename = dir_.Path(name), .LevelFilter = std::move(filter), .SizeLimit = std::nullopt};
  }

  // One entry at each level but fatal, most severe first.
  static void LogAtEveryLevel() {
    // At this level Write just logs: the calls after it still run, and tests expect their lines
    // too.
    Write(Level::kPanic, "p");
    Error("e");
    Warn("w");
    Info("i");
    Debug("d");
    Trace("t");
  }

  CapturedFd out_;
  CapturedFd err_;
  ManualClock clock_;
  TempDir dir_;
};

// Cuts the level out of text lines, in order: " level=" is 7 characters long, so the value starts
// 7 after the match and ends at the next space. "... level=warning msg=w" gives "warning". The
// field must be present in the lines passed in.
Strings TextLevels(const std::string& text) {
  Strings levels;
  for (const std::string& line : Lines(text)) {
    const auto at = line.find(" level=") + 7;
    levels.push_back(line.substr(at, line.find(' ', at) - at));
  }
  return levels;
}

// parse and at throw on a line that is torn or has no level, so such a line fails the test instead
// of being skipped.
Strings JsonLevels(const std::string& text) {
  Strings levels;
  for (const std::string& line : Lines(text)) levels.push_back(nlohmann::json::parse(line).at("level"));
  return levels;
}

// err_ is read without a Flush, so pre-set-up output has to be written before the logging call
// returns. The clock's .123 is missing from the expected times, and a value is quoted when it
// contains spaces: Started is bare, the longer message is not.
TEST_F(LoggerTest, BeforeSetUpInfoAndMoreSevereGoToStandardErrorInWholeSeconds) {
  Info("Started");
  Debug("hidden");
  Trace("hidden");
  WithError(kestrel::Error::New("no such file")).Warnf("Cannot read {}", "kestrel.yml");
  EXPECT_EQ(err_.Contents(),
            "time=\"2024-11-08T12:53:40+01:00\" level=info msg=Started\n"
            "time=\"2024-11-08T12:53:40+01:00\" level=warning msg=\"Cannot read kestrel.yml\" "
            "error=\"no such file\"\n");
  EXPECT_EQ(out_.Contents(), "");
}

// An entry first has to pass one process-wide gate, then the level of each output. With standard
// output at error and a file at trace, the gate is trace, so all six entries pass it, yet standard
// output still takes just panic and error.
TEST_F(LoggerTest, GateIsTheMostVerboseOfStandardOutputAndFiles) {
  struct Case {
    const char* label;
    std::string stdoutLevel;
    bool disableStdout;
    std::vector<std::optional<std::string>> fileFilters;  // one log file each
    Level gate;
    Strings wantStdout;
    Strings wantFile;  // of the first log file
  };
  const Strings all = {"panic", "error", "warning", "info", "debug", "trace"};
  // For the level "loud", standard output itself falls back to error, but the gate gets nothing
  // from it and, with no file to open it, stays at panic. The error entry is therefore dropped at
  // the gate although standard output would take it.
  const Case cases[] = {
      {"capitals parse", "DEBUG", false, {}, Level::kDebug, {"panic", "error", "warning", "info", "debug"}, {}},
      {"warn is warning", "warn", false, {}, Level::kWarning, {"panic", "error", "warning"}, {}},
      {"a file without filter is held back by the gate", "error", false, {std::nullopt}, Level::kError,
       {"panic", "error"}, {"panic", "error"}},
      {"a file filter opens the gate for that file only", "error", false, {"trace"}, Level::kTrace,
       {"panic", "error"}, all},
      {"the most verbose file wins", "info", false, {"debug", "warning"}, Level::kDebug,
       {"panic", "error", "warning", "info"}, {"panic", "error", "warning", "info", "debug"}},
      {"unparsable stdout level closes the gate", "loud", false, {}, Level::kPanic, {"panic"}, {}},
      {"disabled stdout still sets the gate", "trace", true, {"info"}, Level::kTrace, {},
       {"panic", "error", "warning", "info"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    Reset();
    Config config{.StdoutLevel = c.stdoutLevel, .DisableStdout = c.disableStdout, .StdoutFormatter = "", .LogFiles = {}};
    for (std::size_t i = 0; i < c.fileFilters.size(); ++i) {
      config.LogFiles.push_back({dir.Path(std::to_string(i) + ".log"), c.fileFilters[i], std::nullopt});
    }
    // out_ keeps the text of the earlier cases, so the comparison starts at this offset. It is
    // taken before InitLogger, so a line printed by set-up itself would show up as a difference.
    const auto before = out_.Contents().size();
    InitLogger(config);
    EXPECT_TRUE(Enabled(c.gate));
    // Level values grow with verbosity, so adding one gives the first level the gate must refuse.
    // Trace is the last level and has no such neighbour.
    if (c.gate != Level::kTrace) {
      EXPECT_FALSE(Enabled(static_cast<Level>(static_cast<int>(c.gate) + 1)));
    }

    LogAtEveryLevel();
    ASSERT_TRUE(Flush());
    EXPECT_EQ(TextLevels(out_.Contents().substr(before)), c.wantStdout);
    // Further files in a case serve to set the gate; the contents of the first one are compared.
    if (!c.fileFilters.empty()) {
      EXPECT_EQ(JsonLevels(ReadFile(dir.Path("0.log"))), c.wantFile);
    }
    EXPECT_EQ(err_.Contents(), "");
  }
}

TEST_F(LoggerTest, StandardOutputLayout) {
  struct Case {
    const char* formatter;
    const char* want;
  };
  // Formatter names are matched exactly, unlike level names, where "DEBUG" is accepted. An unknown
  // name, "JSON" included, gives the pre-set-up text layout with whole seconds, and no warning
  // appears on either descriptor.
  const Case cases[] = {
      {"", "time=\"2024-11-08T12:53:40.123+01:00\" level=info msg=Started\n"},
      {"text", "time=\"2024-11-08T12:53:40.123+01:00\" level=info msg=Started\n"},
      {"json", "{\"@timestamp\":\"2024-11-08T12:53:40.123+01:00\",\"level\":\"info\",\"message\":\"Started\"}\n"},
      {"JSON", "time=\"2024-11-08T12:53:40+01:00\" level=info msg=Started\n"},
      {"logfmt", "time=\"2024-11-08T12:53:40+01:00\" level=info msg=Started\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formatter);
    CapturedFd out;
    Reset(out.Fd());
    Config config{.StdoutLevel = "info", .DisableStdout = false, .StdoutFormatter = c.formatter, .LogFiles = {}};
    InitLogger(config);
    Info("Started");
    ASSERT_TRUE(Flush());
    EXPECT_EQ(out.Contents(), c.want);
  }
  EXPECT_EQ(err_.Contents(), "") << "the pre-set-up output is discarded";
}

TEST_F(LoggerTest, LogFilesAreJsonWhateverTheStandardOutputLayout) {
  Config config{.StdoutLevel = "info", .DisableStdout = false, .StdoutFormatter = "text",
                .LogFiles = {File("logs/app.log")}};
  InitLogger(config);
  WithError(kestrel::Error::New("failed to create temporary stats spool file"))
      .Error("Failed to flush Chain Monitoring data");
  ASSERT_TRUE(Flush());
  EXPECT_EQ(out_.Contents(),
            "time=\"2024-11-08T12:53:40.123+01:00\" level=error msg=\"Failed to flush Chain Monitoring data\" "
            "error=\"failed to create temporary stats spool file\"\n");
  // The comparison is byte for byte, so the key order counts: @timestamp, error, level, message,
  // with the error key present just when the entry has one, as the layout test above shows.
  EXPECT_EQ(ReadFile(dir_.Path("logs/app.log")),
            "{\"@timestamp\":\"2024-11-08T12:53:40.123+01:00\",\"error\":\"failed to create temporary stats spool "
            "file\",\"level\":\"error\",\"message\":\"Failed to flush Chain Monitoring data\"}\n");
}

TEST_F(LoggerTest, BadFileFilterIsReportedThroughTheHooksAttachedSoFar) {
  Config config{.StdoutLevel = "info", .DisableStdout = false, .StdoutFormatter = "json",
                .LogFiles = {File("a.log", "debug"), File("b.log", "LOUD"), File("c.log")}};
  InitLogger(config);
  // Outputs are attached in order: standard output, a.log, b.log, c.log. The warning arises while
  // b.log is being prepared, so standard output and a.log receive it, while b.log and c.log,
  // attached afterwards, do not.
  const std::string warning = "failed to parse loglevel LOUD for " + dir_.Path("b.log") + ", using info as default";
  const auto messages = [](const std::string& text) {
    Strings out;
    for (const std::string& line : Lines(text)) out.push_back(nlohmann::json::parse(line).at("message"));
    return out;
  };
  // Tells the filters apart: a.log opened the gate to debug and takes this entry, while b.log must
  // refuse it to show that it really fell back to info.
  Debug("debug");
  Info("info");
  ASSERT_TRUE(Flush());
  EXPECT_EQ(messages(out_.Contents()), (Strings{warning, "info"}));
  EXPECT_EQ(messages(ReadFile(dir_.Path("a.log"))), (Strings{warning, "debug", "info"}));
  EXPECT_EQ(messages(ReadFile(dir_.Path("b.log"))), Strings{"info"}) << "takes info like a file without filter";
  EXPECT_EQ(messages(ReadFile(dir_.Path("c.log"))), Strings{"info"});
}

TEST_F(LoggerTest, BadStdoutLevelFallsBackToErrorAndItsWarningGoesNowhere) {
  // The file's filter matters here: it opens the gate to warning, so the later Warn and Error
  // calls show what each output takes, rather than what the gate drops.
  Config config{.StdoutLevel = "verbose", .DisableStdout = false, .StdoutFormatter = "text",
                .LogFiles = {File("app.log", "warning")}};
  InitLogger(config);
  ASSERT_TRUE(Flush());
  // Both outputs are still empty after set-up. Standard output now takes error and more severe,
  // and app.log, although its filter admits warnings, did not receive the one about the level
  // either.
  EXPECT_EQ(out_.Contents(), "");
  EXPECT_EQ(ReadFile(dir_.Path("app.log")), "");
  Warn("file only");
  Error("both");
  ASSERT_TRUE(Flush());
  EXPECT_EQ(TextLevels(out_.Contents()), Strings{"error"});
  EXPECT_EQ(JsonLevels(ReadFile(dir_.Path("app.log"))), (Strings{"warning", "error"}));
  EXPECT_EQ(err_.Contents(), "");
}

TEST_F(LoggerTest, NegativeSizeLimitFallsBackToTheDefault) {
  LogFile file = File("app.log");
  file.SizeLimit = -1;
  Config config{.StdoutLevel = "info", .DisableStdout = false, .StdoutFormatter = "text", .LogFiles = {file}};
  InitLogger(config);
  // A line of over 1000 bytes has to arrive in app.log, which shows that the negative limit was
  // not taken as a size in bytes.
  Info(std::string(1000, 'x'));
  ASSERT_TRUE(Flush());
  // The file holds the info entry alone: the warning about its own limit was logged before it was
  // attached, and so is found on standard output.
  EXPECT_EQ(JsonLevels(ReadFile(dir_.Path("app.log"))), Strings{"info"});
  EXPECT_NE(out_.Contents().find("msg=\"invalid size_limit_in_mb -1 for " + dir_.Path("app.log") +
                                 ", using 5 as default\""),
            std::string::npos)
      << out_.Contents();
}

TEST(SizeLimitTest, MegabytesOfMiB) {
  struct Case {
    std::optional<int64_t> sizeLimitInMb;
    int64_t want;
  };
  // An absent or negative limit means 5 MiB, while 0 means 100 MiB, neither zero bytes nor the
  // default. One megabyte counts as 1 << 20 bytes, so 10 gives 10485760. A limit whose product
  // would overflow int64_t is held at the largest value instead of wrapping to a negative one.
  const Case cases[] = {
      {std::nullopt, 5 << 20},
      {0, 100 << 20},
      {1, 1 << 20},
      {10, 10485760},
      {-1, 5 << 20},
      {std::numeric_limits<int64_t>::max() / 2, std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sizeLimitInMb ? std::to_string(*c.sizeLimitInMb) : "absent");
    EXPECT_EQ(SizeLimitBytes(c.sizeLimitInMb), c.want);
  }
}

// Ignores SIGPIPE while it exists, as the service does, so that a write to
// a pipe without a reader fails with EPIPE.
class IgnoreSigpipe {
 public:
  IgnoreSigpipe() {
    // The disposition belongs to the whole process, so it also covers writes made on the logger's
    // own threads. Under the default action the signal would end the test program before write
    // could return EPIPE.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous_);
  }
  ~IgnoreSigpipe() { ::sigaction(SIGPIPE, &previous_, nullptr); }

 private:
  struct sigaction previous_ {};
};

// The write end of a pipe whose reader has gone.
int BrokenPipe() {
  int fds[2];
  // A failure comes back as -1, which the caller's ASSERT_GE catches. On success the caller owns
  // the write end and has to close it.
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  ::close(fds[0]);
  return fds[1];
}

// A broken standard output is told once on standard error, not once per
// entry, and costs the log files nothing.
TEST_F(LoggerTest, FailedStandardOutputIsReportedOnceAndTheFilesStillGetEveryEntry) {
  struct Case {
    const char* label;
    std::function<int()> open;
    const char* wantError;
  };
  // Each descriptor opens successfully and fails at the first write, for a different reason: a
  // read-only descriptor gives EBADF, /dev/full gives ENOSPC, and a pipe without a reader gives
  // EPIPE.
  const Case cases[] = {
      {"not writable", [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); },
       "Failed to fire hook: write standard output: Bad file descriptor\n"},
      {"full", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); },
       "Failed to fire hook: write standard output: No space left on device\n"},
      {"a pipe whose reader has gone", BrokenPipe, "Failed to fire hook: write standard output: Broken pipe\n"},
  };
  IgnoreSigpipe ignore;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const int fd = c.open();
    ASSERT_GE(fd, 0);
    CapturedFd err;
    // An empty utcOffset leaves the zone to the process. That does no harm here, since none of the
    // text compared carries a timestamp.
    ResetForTesting({.stdoutFd = fd, .stderrFd = err.Fd(), .clock = clock_.AsFunction(), .utcOffset = {}});
    Config config{.StdoutLevel = "info", .DisableStdout = false, .StdoutFormatter = "text",
                  .LogFiles = {{dir.Path("app.log"), "debug", std::nullopt}}};
    InitLogger(config);
    // The 30 rounds make 90 entries for the file, which takes debug, but 60 for standard output.
    // The debug entries pass the gate on the file's account and must not be counted as lost by an
    // output that would have refused them.
    for (int i = 0; i < 30; ++i) {
      Error("e");
      Info("i");
      Debug("not for standard output");
    }
    EXPECT_FALSE(Flush()) << "standard output lost entries";
    EXPECT_EQ(err.Contents(), c.wantError);
    Finish();  // the end of the process: the loss is counted where it shows
    EXPECT_EQ(err.Contents(),
              std::string(c.wantError) + "60 log entries could not be written to standard output\n");
    EXPECT_EQ(JsonLevels(ReadFile(dir.Path("app.log"))).size(), 90u);
    ::close(fd);
  }
}

// Standard output whose reader stops reading (journald under pressure, a
// stuck pipe): logging goes on without waiting, the lines that did not fit
// are lost from the end of what was buffered, and once the reader is back
// one line says how many, where they were lost.
TEST_F(LoggerTest, StalledStandardOutputNeverBlocksAndCountsWhatItLost) {
  constexpr int kEntries = 5000;  // ~0.5 MB: more than the pipe and the buffer hold
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The pipe is in blocking mode and nothing reads it yet, so once it is full, it is up to the
  // logger to keep its callers from waiting.
  Reset(fds[1]);
  Config config{.StdoutLevel = "info", .DisableStdout = false, .StdoutFormatter = "text", .LogFiles = {}};
  InitLogger(config);

  // The entries are logged on another thread so that a blocked logging call shows up as a timeout
  // here instead of hanging the test.
  auto logging = std::async(std::launch::async, [] {
    for (int i = 0; i < kEntries; ++i) Infof("entry {} {}", i, std::string(60, '.'));
  });
  const bool returned = logging.wait_for(30s) == std::future_status::ready;
  std::string read;
  // Started after the result of the wait is known, so the entries had no reader while they were
  // logged. It starts even after a timeout, since draining the pipe is what lets a stuck logging
  // thread finish and logging.get() return.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) read.append(buf, static_cast<std::size_t>(n));
  });
  EXPECT_TRUE(returned) << "a logging thread waited on standard output";
  logging.get();
  // This Flush reports the loss. The one after the next entry must succeed: with the reader back,
  // an earlier loss does not count against later lines.
  EXPECT_FALSE(Flush());
  Info("after");
  EXPECT_TRUE(Flush());
  // The order matters. The reader's loop ends at end of file, which comes once the last write end
  // is closed, so joining before the close would wait forever. After the join, read can be used
  // without a lock.
  ResetForTesting();  // ends the output's thread: nothing writes to the pipe any more
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  // Entries in order; where some are missing, a count line says exactly how
  // many, in their place (where the gaps fall depends on when the writer got
  // its batches).
  const Strings lines = Lines(read);
  ASSERT_FALSE(lines.empty());
  const std::string prefix = "time=\"2024-11-08T12:53:40.123+01:00\" ";
  int next = 0;      // the entry expected next
  int counts = 0;    // count lines seen
  // Walks through all lines but the last, which must be the "after" entry and is checked below. A
  // count line moves next on by the number lost: if entry 2999 is followed by a count of 1000,
  // next becomes 4000 and the following line has to be entry 4000.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    int lost = 0;
    // sscanf returns 1 as soon as the number has been read, even if the text after it differs. The
    // full comparison below is what checks the rest of the line.
    if (std::sscanf(lines[i].c_str(),
                    "time=\"2024-11-08T12:53:40.123+01:00\" level=warning msg=\"%d log entries could not be "
                    "written to standard output\"",
                    &lost) == 1) {
      ASSERT_GT(lost, 0);
      ASSERT_EQ(lines[i], prefix + fmt::format("level=warning msg=\"{} log entries could not be written to "
                                               "standard output\"", lost));
      next += lost;
      ++counts;
      continue;
    }
    ASSERT_EQ(lines[i], prefix + fmt::format("level=info msg=\"entry {} {}\"", next, std::string(60, '.')));
    ++next;
  }
  EXPECT_EQ(next, kEntries) << "every entry is written or counted";
  EXPECT_GE(counts, 1) << "the pipe and the buffer cannot hold them all";
  EXPECT_EQ(lines.back(), prefix + "level=info msg=after");
  EXPECT_EQ(err_.Contents(), "") << "a slow reader is no failure";
}

// A log file on a full file system loses the entries it cannot take, whole,
// and says so in the file as soon as there is room again; the failure itself
// is told once on standard error. The file size limit of the process stands
// in for the full disk.
TEST_F(LoggerTest, FullFileSystemLosesWholeEntriesAndTheFileSaysHowManyOnceThereIsRoom) {
  // SIGXFSZ ends the process by default. Ignored, it lets a write beyond the limit fail with
  // EFBIG, the "File too large" expected on standard error.
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);

  Config config{.StdoutLevel = "info", .DisableStdout = true, .StdoutFormatter = "", .LogFiles = {File("app.log")}};
  InitLogger(config);
  Info("before");
  ASSERT_TRUE(Flush());
  const std::string path = dir_.Path("app.log");
  const std::uintmax_t size = std::filesystem::file_size(path);
  rlimit full = saved;
  // A write may now put 20 bytes of a line into the file before the next one fails. That fragment
  // must not stay: the parse below would throw on it. Lowering just the soft limit allows the
  // process to raise it again afterwards.
  full.rlim_cur = size + 20;  // room for part of a line only
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
  for (int i = 0; i < 10; ++i) Infof("lost {}", i);
  // Both Flush results are kept and checked after the limit and the signal action are back. These
  // apply to the whole process, so a failure message written to a file in the meantime would fall
  // under the limit as well.
  const bool flushed = Flush();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  Info("after");
  const bool flushedAfter = Flush();
  ::sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_FALSE(flushed);
  EXPECT_TRUE(flushedAfter);
  Strings messages;
  for (const std::string& line : Lines(ReadFile(path))) messages.push_back(nlohmann::json::parse(line).at("message"));
  // The ten lost entries are replaced by a single count line, placed where they were lost: after
  // "before" and ahead of the first entry that fits again.
  EXPECT_EQ(messages, (Strings{"before", "10 log entries could not be written to " + path, "after"}));
  EXPECT_EQ(err_.Contents(), "Failed to write log file: write log file: File too large\n");
}

TEST_F(LoggerTest, UnusableLogFileIsReportedOnceAndLosesOnlyItsOwnLines) {
  // A regular file stands where the log directory should be, so making the directory fails
  // whatever the user's permissions, even for root.
  WriteFile(dir_.Path("blocked"), "");
  Config config{.StdoutLevel = "info", .DisableStdout = false, .StdoutFormatter = "text",
                .LogFiles = {File("blocked/app.log"), File("ok.log")}};
  InitLogger(config);
  Info("still here");
  Info("again");
  EXPECT_FALSE(Flush()) << "the blocked file lost its entries";
  const std::string cause = "make log directory " + dir_.Path("blocked") + ": not a directory";
  // Two entries were lost but the failure is told once. It appears here as a plain line and, in
  // addition, as an error entry in the outputs that still work, which is why ok.log holds three
  // lines for two Info calls.
  EXPECT_EQ(err_.Contents(), "Failed to open log file: " + cause + "\n");
  // The report comes from the file's own writer, in its own time.
  EXPECT_THAT(Lines(out_.Contents()),
              ::testing::UnorderedElementsAre(
                  "time=\"2024-11-08T12:53:40.123+01:00\" level=info msg=\"still here\"",
                  "time=\"2024-11-08T12:53:40.123+01:00\" level=error msg=\"Failed to open log file\" error=\"" +
                      cause + "\"",
                  "time=\"2024-11-08T12:53:40.123+01:00\" level=info msg=again"));
  EXPECT_THAT(JsonLevels(ReadFile(dir_.Path("ok.log"))), ::testing::UnorderedElementsAre("error", "info", "info"));
}

// Appends "name:message" to a list shared by several hooks, so the list shows the order in which
// they ran across entries. It holds the list by reference without a lock: the list must outlive
// any logging done while the hook is attached, and entries must come from one thread at a time.
// Fire returns the given error on each call, after recording, so a failing hook still leaves its
// trace.
class RecordingHook : public Hook {
 public:
  RecordingHook(std::string name, Strings& seen, kestrel::Error fail = {})
      : name_(std::move(name)), seen_(seen), fail_(std::move(fail)) {}
  kestrel::Error Fire(const Record& record) override {
    seen_.push_back(name_ + ":" + std::string(record.message));
    return fail_;
  }

 private:
  std::string name_;
  Strings& seen_;
  kestrel::Error fail_;
};

TEST_F(LoggerTest, HooksRunInAttachmentOrderForTheirOwnLevelsWhateverTheOthersReturn) {
  // Trace opens the gate for the hooks added below, while the disabled standard output keeps the
  // logger from attaching an output of its own.
  Config config{.StdoutLevel = "trace", .DisableStdout = true, .StdoutFormatter = "", .LogFiles = {}};
  InitLogger(config);
  Strings seen;
  const Level errorOnly[] = {Level::kError};
  const Level infoOnly[] = {Level::kInfo};
  AddHook(errorOnly, std::make_shared<RecordingHook>("A", seen));
  AddHook(LevelsUpTo(Level::kTrace), std::make_shared<RecordingHook>("B", seen));
  AddHook(infoOnly, std::make_shared<RecordingHook>("C", seen, kestrel::Error::New("boom")));
  AddHook(LevelsUpTo(Level::kTrace), std::make_shared<RecordingHook>("D", seen));

  Error("e");
  Info("i");
  Debug("d");
  // Read without a Flush: hooks have run by the time the logging call returns. The info entry goes
  // to B, C and D in that order, and D is still called although C fails just before it.
  EXPECT_EQ(seen, (Strings{"A:e", "B:e", "D:e", "B:i", "C:i", "D:i", "B:d", "D:d"}));
  EXPECT_EQ(err_.Contents(), "Failed to fire hook: boom\n");
}

// JOURNAL_STREAM's value for the file that `fd` refers to.
std::string StreamOf(int fd) {
  // Device and inode number in decimal, joined by a colon: device 26 and inode 1234 give
  // "26:1234".
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Under systemd with StandardOutput=journal, JOURNAL_STREAM names the stream:
// a line written there begins with its level's priority; any other
// descriptor gets the same lines without one.
TEST_F(LoggerTest, LinesToTheJournalBeginWithTheirPriority) {
  enum class Journal { kStdout, kStderr, kOtherFile, kMalformed, kUnset };
  struct Case {
    const char* label;
    Journal journal;
    bool stdoutPrefixed;
    bool stderrPrefixed;
  };
  const Case cases[] = {
      {"standard output is the journal", Journal::kStdout, true, false},
      {"standard error is the journal", Journal::kStderr, false, true},
      {"another file is the journal", Journal::kOtherFile, false, false},
      {"malformed JOURNAL_STREAM", Journal::kMalformed, false, false},
      {"no journal", Journal::kUnset, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Three separate files, so that a match on one descriptor cannot also mark another as the
    // journal.
    CapturedFd out;
    CapturedFd err;
    CapturedFd other;
    kestrel::testing::ScopedEnv env;
    switch (c.journal) {
      case Journal::kStdout: env.Set("JOURNAL_STREAM", StreamOf(out.Fd())); break;
      case Journal::kStderr: env.Set("JOURNAL_STREAM", StreamOf(err.Fd())); break;
      case Journal::kOtherFile: env.Set("JOURNAL_STREAM", StreamOf(other.Fd())); break;
      // The right device and inode with one character too many: a parser that stopped at the first
      // non-digit would wrongly find a match.
      case Journal::kMalformed: env.Set("JOURNAL_STREAM", StreamOf(out.Fd()) + "x"); break;
      case Journal::kUnset: env.Unset("JOURNAL_STREAM"); break;
    }
    // Has to follow the change of the environment, because the warning logged before InitLogger
    // must already carry its priority when standard error is the journal.
    ResetForTesting({.stdoutFd = out.Fd(), .stderrFd = err.Fd(), .clock = clock_.AsFunction(),
                     .utcOffset = [](auto) { return 3600L; }});
    Warn("before set-up");  // standard error, whole seconds
    InitLogger({.StdoutLevel = "trace", .DisableStdout = false, .StdoutFormatter = "text", .LogFiles = {}});
    Strings seen;
    const Level errorOnly[] = {Level::kError};
    // Fails on the error entry alone, which puts exactly one report on standard error; that report
    // is expected with the priority of an error.
    AddHook(errorOnly, std::make_shared<RecordingHook>("failing", seen, kestrel::Error::New("boom")));
    LogAtEveryLevel();
    ASSERT_TRUE(Flush());

    const auto line = [](bool prefixed, const char* priority, std::string text) {
      return (prefixed ? std::string(priority) : std::string()) + text + "\n";
    };
    const std::string at = "time=\"2024-11-08T12:53:40.123+01:00\" ";
    const bool o = c.stdoutPrefixed;
    // The numbers are syslog priorities: 2 critical, 3 error, 4 warning, 6 informational, 7 debug.
    // Syslog has nothing below debug, so trace shares 7 with it.
    EXPECT_EQ(out.Contents(), line(o, "<2>", at + "level=panic msg=p") + line(o, "<3>", at + "level=error msg=e") +
                                  line(o, "<4>", at + "level=warning msg=w") + line(o, "<6>", at + "level=info msg=i") +
                                  line(o, "<7>", at + "level=debug msg=d") + line(o, "<7>", at + "level=trace msg=t"));
    EXPECT_EQ(err.Contents(),
              line(c.stderrPrefixed, "<4>", "time=\"2024-11-08T12:53:40+01:00\" level=warning msg=\"before set-up\"") +
                  line(c.stderrPrefixed, "<3>", "Failed to fire hook: boom"));
  }
}

// A descriptor that fails and then takes lines again: the report of the
// failure on a standard error that is the journal, and the count line on a
// standard output that is, carry their priorities too.
TEST(FdOutputTest, ReportsAndCountLinesToTheJournalBeginWithTheirPriority) {
  int fds[2];
  // Non-blocking on both ends: a write to the full pipe returns EAGAIN instead of stopping the
  // test, and the read loops below end when the pipe is empty although its write end is still
  // open.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  CapturedFd err;
  ManualClock clock;
  FdOutput output("standard output", fds[1], std::make_shared<TextLayout>(TimestampPrecision::kMilliseconds),
                  {.stderrFd = err.Fd(), .stderrJournal = true, .clock = clock.AsFunction(),
                   .utcOffset = [](auto) { return 0L; }},
                  /*journal=*/true);
  // No writer thread: each Push writes at once, so the pipe's state decides.
  const auto push = [&](Level level, std::string_view message) {
    std::string line;
    // Format turns the record into a complete line, priority included, and Push hands that line
    // over. The offset of 0 makes the timestamps end in Z here instead of +01:00.
    output.Format({.time = clock.Now(), .utcOffsetSeconds = 0, .level = level, .message = message, .error = nullptr},
                  line);
    output.Push(std::move(line));
  };
  const std::string filler(4096, 'x');
  // Fills the pipe in blocks first. A block of 4096 bytes is refused when it does not fit whole,
  // so single bytes then take up what room remains; otherwise the short line pushed next might
  // still fit.
  while (::write(fds[1], filler.data(), filler.size()) > 0) {
  }
  while (::write(fds[1], "x", 1) > 0) {
  }
  push(Level::kInfo, "lost");  // the pipe is full: EAGAIN
  std::string drained;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) drained.append(buf, static_cast<std::size_t>(n));
  // The pipe has room again, so this Push first writes the count of what was lost, as a warning
  // with <4>, and then its own line with <3>. With a single line lost, the count reads "1 log
  // entry", in the singular.
  push(Level::kError, "back");

  std::string got;
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(got,
            "<4>time=\"2024-11-08T11:53:40.123Z\" level=warning msg=\"1 log entry could not be written to standard "
            "output\"\n"
            "<3>time=\"2024-11-08T11:53:40.123Z\" level=error msg=back\n");
  EXPECT_EQ(err.Contents(), "<3>Failed to fire hook: write standard output: Resource temporarily unavailable\n");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(LoggerTest, FatalEndsTheProcessWithStatusOneAfterWriting) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must share the captured descriptors
  Config config{.StdoutLevel = "info", .DisableStdout = false, .StdoutFormatter = "text",
                .LogFiles = {File("app.log")}};
  // Set up in the child: a forked child has none of the parent's threads.
  EXPECT_EXIT(
      {
        InitLogger(config);
        WithError(kestrel::Error::New("missing port")).Fatal("Cannot load configuration");
      },
      ::testing::ExitedWithCode(1), "");
  const std::string want =
      "time=\"2024-11-08T12:53:40.123+01:00\" level=fatal msg=\"Cannot load configuration\" error=\"missing port\"\n";
  // The test never calls Flush, so Fatal itself must get the line out to both outputs before the
  // process exits. The parent can read it because the forked child wrote to the same open files.
  EXPECT_EQ(out_.Contents(), want);
  EXPECT_EQ(JsonLevels(ReadFile(dir_.Path("app.log"))), Strings{"fatal"});
  EXPECT_EQ(err_.Contents(), "") << "written once, where it was taken";
}

TEST_F(LoggerTest, FatalThatNoOutputTakesGoesToStandardError) {
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    const char* label;
    Config config;
    std::function<int()> stdoutFd;  // empty: the captured one
    std::string wantErrorBefore;    // reports on standard error before the fatal line
  };
  const std::string fatal =
      "time=\"2024-11-08T12:53:40.123+01:00\" level=fatal msg=\"Cannot start server\" error=\"address in use\"\n";
  // Three ways for a fatal entry to find no output: a misspelt level leaves the gate at panic,
  // which fatal does not pass; standard output is switched off with no file configured; or the
  // write itself fails, in which case the report of that failure comes ahead of the fatal line.
  const Case cases[] = {
      {"the gate is closed", {.StdoutLevel = "inof", .DisableStdout = false, .StdoutFormatter = "", .LogFiles = {}},
       {}, ""},
      {"standard output disabled",
       {.StdoutLevel = "info", .DisableStdout = true, .StdoutFormatter = "", .LogFiles = {}}, {}, ""},
      {"standard output fails",
       {.StdoutLevel = "info", .DisableStdout = false, .StdoutFormatter = "", .LogFiles = {}},
       [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); },
       "Failed to fire hook: write standard output: No space left on device\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CapturedFd out;
    CapturedFd err;
    const int stdoutFd = c.stdoutFd ? c.stdoutFd() : out.Fd();
    ASSERT_GE(stdoutFd, 0);
    ResetForTesting({.stdoutFd = stdoutFd, .stderrFd = err.Fd(), .clock = clock_.AsFunction(),
                     .utcOffset = [](auto) { return 3600L; }});
    const Config config = c.config;
    EXPECT_EXIT(
        {
          InitLogger(config);
          WithError(kestrel::Error::New("address in use")).Fatal("Cannot start server");
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(out.Contents(), "");
    EXPECT_EQ(err.Contents(), c.wantErrorBefore + fatal);
    // Closes the descriptor only if the case opened it; the captured one belongs to out.
    if (stdoutFd != out.Fd()) ::close(stdoutFd);
  }
}

// Without InitLogger the line has the pre-set-up form in whole seconds, whereas the fallback after
// set-up, tested above, keeps the milliseconds.
TEST_F(LoggerTest, FatalBeforeSetUpGoesToStandardError) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(Fatal("Unknown train type"), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(err_.Contents(), "time=\"2024-11-08T12:53:40+01:00\" level=fatal msg=\"Unknown train type\"\n");
}

TEST_F(LoggerTest, ConcurrentEntriesStayWholeLines) {
  constexpr int kThreads = 4;
  constexpr int kEntries = 200;
  Config config{.StdoutLevel = "info", .DisableStdout = false, .StdoutFormatter = "json",
                .LogFiles = {File("app.log")}};
  InitLogger(config);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, since the loop goes on changing it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < kEntries; ++i) Infof("worker {} entry {} with some padding text", t, i);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(Flush());
  for (const std::string& text : {out_.Contents(), ReadFile(dir_.Path("app.log"))}) {
    const Strings lines = Lines(text);
    // Four threads with 200 entries each make 800 lines in either output. Their order across
    // threads is left open; the count and the parse below show that none was lost, split or mixed
    // with another.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEntries)) << text.substr(0, 300);
    for (const std::string& line : lines) {
      // With exceptions turned off, parse returns a discarded value for bad input, so the
      // assertion can print the offending line.
      ASSERT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
    }
  }
}

// The zone is the process's own unless a test replaces it.
TEST_F(LoggerTest, TimestampsUseTheProcessTimeZone) {
  const char* previous = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();

  // With no utcOffset given, the zone set just above applies. POSIX counts offsets westwards, so
  // CET-1 is one hour ahead of UTC, and the rules put summer time between the last Sunday of March
  // and the last Sunday of October.
  ResetForTesting({.stdoutFd = out_.Fd(), .stderrFd = err_.Fd(), .clock = clock_.AsFunction(), .utcOffset = {}});
  Config config{.StdoutLevel = "info", .DisableStdout = false, .StdoutFormatter = "text", .LogFiles = {}};
  InitLogger(config);
  Info("winter");
  clock_.Advance(std::chrono::days(-120));  // 2024-07-11
  // The offset has to be worked out for the time of each entry, not once at set-up: the same
  // 11:53:40Z is 12:53:40+01:00 in November and 13:53:40+02:00 in July.
  Info("summer");
  // Gets both lines out before the process's zone is put back.
  Flush();

  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(out_.Contents(),
            "time=\"2024-11-08T12:53:40.123+01:00\" level=info msg=winter\n"
            "time=\"2024-07-11T13:53:40.123+02:00\" level=info msg=summer\n");
}

}  // namespace
}  // namespace kestrel::logging
