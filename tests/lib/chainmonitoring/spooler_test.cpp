/*
 * Drives the spooler that renders a store's metrics into a metrics file and a stats file, written
 * in the temporary directory first and then moved to the spool directory. Tests configure a
 * Spooler over a Store, record into metrics, and flush on their own thread or let a worker flush
 * at an interval. SpoolFileSystem subclasses make renames, writes and closes fail or hang, while
 * CaptureLog and a redirected TMPDIR expose log lines and temporary files. TMPDIR, the file mode
 * mask and the fake clock are shared by the whole process, so these tests must not run in parallel
 * threads of one process.
 */
#include "chainmonitoring/spooler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "capture_log.h"
#include "chainmonitoring/util.h"
#include "spooler_test_access.h"

namespace kestrel::chainmonitoring {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using logging::Level;

// A file that cannot be opened reads as empty text, so a missing file shows up as a failed
// comparison and not as an exception.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A fresh directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "cm-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, which is why the pattern is a modifiable string
    // and not a literal.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    // The overload with an error code does not throw on a file system error, which would end the
    // program from a destructor.
    fs::remove_all(path_, ignored);
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// Points TMPDIR at `dir` for the test's lifetime, then restores it.
class ScopedTmpDir {
 public:
  explicit ScopedTmpDir(const std::string& dir) {
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TMPDIR")) previous_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpDir() {
    if (previous_) {
      ::setenv("TMPDIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  // Without a value TMPDIR was not set at all, which differs from set but empty; the destructor
  // then removes the variable.
  std::optional<std::string> previous_;
};

// Sets the process's file-creation mask for one test, then restores it.
class ScopedUmask {
 public:
  // umask sets the new mask and returns the old one in the same call, so the old value is captured
  // here for the destructor.
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// The path of an open descriptor; empty when it has none.
fs::path pathOf(int fd) {
  std::error_code ignored;
  // Reads the link that Linux keeps for each open descriptor. For a number that is not open, such
  // as -1, the read fails and the path is empty.
  return fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ignored);
}

using FileFault = std::function<bool(const fs::path& file)>;
using RenameFault = std::function<bool(const fs::path& from, const fs::path& to)>;

// Takes any arguments, so the same object serves as a RenameFault and as a FileFault.
constexpr auto kAlways = [](const auto&...) { return true; };
// Renames between two directories fail, as they do between file systems.
bool crossDevice(const fs::path& from, const fs::path& to) { return from.parent_path() != to.parent_path(); }
// The files whose name starts with `prefix`.
FileFault named(std::string prefix) {
  // Looks at the last path component only. "kestrel.txt" therefore matches a temporary file with
  // digits after that name but not "kestrel_stats.txt", and "." picks the hidden copies in the
  // spool directory.
  return [prefix](const fs::path& file) { return file.filename().string().starts_with(prefix); };
}

// The file system with renames, writes and closes that fail on demand: each
// fault picks the calls that fail (unset: none does). `beforeRename` sees
// every rename before it happens.
class FaultyFileSystem final : public SpoolFileSystem {
 public:
  RenameFault failRename;
  FileFault failWrite;
  FileFault failClose;
  std::function<void(const fs::path& from, const fs::path& to)> beforeRename;

  Error Rename(const std::string& from, const std::string& to) override {
    // Runs before the fault is consulted, so the hook also sees renames that are then refused and
    // must filter out those it does not want to count.
    if (beforeRename) beforeRename(from, to);
    if (failRename && failRename(from, to)) return Error::New("rename refused");
    return SpoolFileSystem::Rename(from, to);
  }
  Error Write(int fd, std::string_view data) override {
    if (failWrite && failWrite(pathOf(fd))) return Error::New("no space left on device");
    return SpoolFileSystem::Write(fd, data);
  }
  Error Close(int fd) override {
    // The path must be looked up before the close, since the descriptor's link is gone afterwards.
    const bool fail = failClose && failClose(pathOf(fd));
    // The descriptor is really closed even when a failure is to be reported, so a simulated fault
    // leaks nothing. A genuine error takes precedence over the simulated one.
    if (Error err = SpoolFileSystem::Close(fd)) return err;
    return fail ? Error::New("input/output error") : Error();
  }
};

// Moves only when a test moves it and is not reset between tests, so tests must rely on
// differences, not on absolute times.
HistogramMetric::Clock::time_point spoolerNow{std::chrono::hours(1000)};
HistogramMetric::Clock::time_point spoolerClock() { return spoolerNow; }

// Gives each test a spool directory and a separate temporary directory, so that files left behind
// in either can be listed exactly. The spooler runs against a faulty file system that behaves
// normally until a test sets a fault.
class SpoolFileTest : public ::testing::Test {
 protected:
  SpoolFileTest() : tmpEnv_(temp_.Path().string()) {
    fs::create_directory(spool());
    config_.Service = "kestrel";
    config_.SpoolDirectory = spool().string();
  }

  fs::path spool() const { return root_.Path() / "spool"; }
  fs::path temp() const { return temp_.Path(); }
  std::vector<std::string> tempFiles() const { return fileNames(temp()); }
  std::vector<std::string> spoolFiles() const { return fileNames(spool()); }
  static std::vector<std::string> fileNames(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    return names;
  }
  void plant(const std::string& name, const std::string& content) const {
    // The stream is a temporary object: it truncates an existing file and closes at the end of the
    // statement, so the content is in place before the next flush.
    std::ofstream(spool() / name, std::ios::binary) << content;
  }
  // Applies config_ again before flushing, so a test can change config_ and call this. Tests that
  // want a second flush under the same configuration call SpoolerTestAccess::Flush directly.
  Error flush() {
    if (Error err = spooler_.Configure(config_)) return err;
    return SpoolerTestAccess::Flush(spooler_);
  }

  TempDir root_;
  TempDir temp_;
  // Must follow temp_, whose path it needs. In reverse order, TMPDIR is restored before that
  // directory is removed.
  ScopedTmpDir tmpEnv_;
  Config config_;
  Store store_{&spoolerClock};
  FaultyFileSystem files_;
  // Declared after the store and the file system it works on, so it is destroyed before them.
  Spooler spooler_{store_, &files_};
};

TEST_F(SpoolFileTest, WorkedExample) {
  store_.Rate("kestrel", "FromRS_NVR", "diag_received_ok")->IncrementBy(42);
  auto h = store_.Histogram("kestrel", "ToKAVO_Kestrel_2xx", 1min);
  h->WithUnit(Unit::Milliseconds);
  for (int i = 0; i < 14; ++i) h->Append(500);
  // Pushes the 14 samples of 500 out of the one-minute window. The statistics then cover 12, 15
  // and 40: average 67/3 = 22.3, and P95 27.5, halfway between the second and third sample because
  // 0.95 * 3 = 2.85 is not whole. Count still includes the expired ones: 14 + 3 = 17.
  spoolerNow += 2min;
  for (double v : {12.0, 15.0, 40.0}) h->Append(v);

  ASSERT_FALSE(flush());
  EXPECT_EQ(readFile(spool() / "kestrel.txt"),
            "<<<brant_generic_metrics>>>\n"
            "kestrel multi,rate FromRS_NVR,diag_received_ok 42\n"
            "kestrel multi,gauge:ms ToKAVO_Kestrel_2xx,Avg 22.3\n"
            "kestrel multi,gauge:ms ToKAVO_Kestrel_2xx,Median 15.0\n"
            "kestrel multi,gauge:ms ToKAVO_Kestrel_2xx,P95 27.5\n"
            "kestrel multi,gauge:ms ToKAVO_Kestrel_2xx,Max 40.0\n"
            "kestrel multi,rate:/m ToKAVO_Kestrel_2xx,Count 17\n");
  EXPECT_EQ(readFile(spool() / "kestrel_stats.txt"), "<<<stats>>>\nFORMAT=MLF1\n");
  EXPECT_THAT(tempFiles(), IsEmpty()) << "no temporary file may be left behind";
  struct stat st{};
  ASSERT_EQ(::stat((spool() / "kestrel.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SpoolFileTest, AnEmptyStoreGivesHeadersOnlyAndUnsetMetricsAreCountedWithoutALine) {
  CaptureLog log;
  ASSERT_FALSE(flush());
  EXPECT_EQ(readFile(spool() / "kestrel.txt"), "<<<brant_generic_metrics>>>\n");
  const auto trace = log.At(Level::kTrace);
  // A flush leaves two trace lines per file, one for writing and one for moving, with the metrics
  // file before the stats file.
  ASSERT_EQ(trace.size(), 4u);
  EXPECT_THAT(trace[0], ::testing::StartsWith("Flushed 0 Chain Monitoring generic metrics to " + temp().string() +
                                              "/kestrel.txt"));
  EXPECT_EQ(trace[1].find("Moving temporary generic metrics spool file from " + temp().string() + "/kestrel.txt"), 0u);
  EXPECT_THAT(trace[1], ::testing::EndsWith(" to " + (spool() / "kestrel.txt").string()));
  EXPECT_THAT(trace[2], HasSubstr("Flushed 0 Chain Monitoring stats to "));
  EXPECT_THAT(trace[3], HasSubstr("Moving temporary stats spool file from "));

  log.Clear();
  store_.Rate("kestrel", "frames", "");  // never incremented
  ASSERT_FALSE(SpoolerTestAccess::Flush(spooler_));
  EXPECT_EQ(readFile(spool() / "kestrel.txt"), "<<<brant_generic_metrics>>>\n");
  // The number counts the metrics visited, not the lines written: the unset rate adds 1 here
  // although the file holds only its header.
  EXPECT_THAT(log.At(Level::kTrace)[0], ::testing::StartsWith("Flushed 1 Chain Monitoring generic metrics to "));
}

TEST_F(SpoolFileTest, FileNamesAndPrefixes) {
  struct Case {
    std::string_view service, spoolFileName, file, line;
  };
  // A valid file name is used as given, capitals included. An empty or invalid one falls back to
  // the service name in lower case, while the lines inside keep the service's own spelling.
  const Case cases[] = {
      {"kestrel", "App.Metrics_1", "App.Metrics_1", "kestrel rate n 1"},
      {"Node-A1", "", "node-a1", "Node-A1 rate n 1"},
      {"Node-A1", "bad name", "node-a1", "Node-A1 rate n 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove_all(spool());
    fs::create_directory(spool());
    Store store;
    Spooler spooler(store);
    Config config;
    config.Service = c.service;
    config.SpoolFileName = c.spoolFileName;
    // The trailing slash checks that joining directory and file name copes with one.
    config.SpoolDirectory = spool().string() + "/";
    store.Rate("{{.Service}}", "n", "")->IncrementBy(1);
    ASSERT_FALSE(spooler.Configure(config));
    ASSERT_FALSE(SpoolerTestAccess::Flush(spooler));
    EXPECT_EQ(readFile(spool() / (std::string(c.file) + ".txt")),
              "<<<brant_generic_metrics>>>\n" + std::string(c.line) + "\n");
    EXPECT_TRUE(fs::exists(spool() / (std::string(c.file) + "_stats.txt")));
  }
}

TEST_F(SpoolFileTest, ThePlaceholderIsWrittenAsTheServiceBesideTheServicesOwnMetric) {
  // The placeholder is a key of its own in the store and is replaced only in the output. It
  // therefore does not merge with the "kestrel" metric of the same title: both lines appear, with
  // 1 and with 2.
  store_.Rate("{{.Service}}", "frames", "")->IncrementBy(1);
  store_.Rate("kestrel", "frames", "")->IncrementBy(2);
  store_.Rate("other", "frames", "")->IncrementBy(3);
  ASSERT_FALSE(flush());
  std::istringstream lines(readFile(spool() / "kestrel.txt"));
  std::vector<std::string> body;
  for (std::string line; std::getline(lines, line);) body.push_back(line);
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(body[0], "<<<brant_generic_metrics>>>");
  body.erase(body.begin());
  std::sort(body.begin(), body.end());  // checks are visited in no fixed order
  EXPECT_THAT(body, ElementsAre("kestrel rate frames 1", "kestrel rate frames 2", "other rate frames 3"));
}

TEST_F(SpoolFileTest, ACopyIsMadeUnderAHiddenNameBesideTheSpoolFileAndRenamedIntoPlace) {
  ScopedUmask permissive(0);  // the copy's mode must not depend on the mask
  const fs::path target = spool() / "kestrel.txt";
  // Longer than its replacement on purpose: overwriting in place without truncating would leave a
  // tail of the old text.
  plant("kestrel.txt", "an older and much longer spool file than the one that replaces it\n");
  // A mode of 0640, to show that the new file does not inherit the old one's permissions but ends
  // up with 0600.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Refuses the move from the temporary directory, which forces the copy; the rename inside the
  // spool directory still goes through.
  files_.failRename = crossDevice;
  struct Renamed {
    fs::path to;
    std::string before;  // what a reader of `to` saw just before the rename
  };
  std::vector<Renamed> intoPlace;
  files_.beforeRename = [&](const fs::path& from, const fs::path& to) {
    if (from.parent_path() != spool()) return;  // the rename from the temporary directory
    EXPECT_THAT(from.filename().string(), StartsWith("." + to.filename().string()))
        << "the agent skips names with a leading dot";
    struct stat st{};
    ASSERT_EQ(::stat(from.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << from;
    // Reading the target just before the rename shows whether readers still have the whole
    // previous file at that moment, which would not hold if the copy were written straight into
    // it.
    intoPlace.push_back({to, readFile(to)});
  };
  auto rate = store_.Rate("kestrel", "frames", "");
  rate->IncrementBy(7);
  ASSERT_FALSE(flush());
  EXPECT_EQ(readFile(target), "<<<brant_generic_metrics>>>\nkestrel rate frames 7\n");
  EXPECT_EQ(readFile(spool() / "kestrel_stats.txt"), "<<<stats>>>\nFORMAT=MLF1\n");
  rate->IncrementBy(1);
  ASSERT_FALSE(SpoolerTestAccess::Flush(spooler_));

  ASSERT_EQ(intoPlace.size(), 4u) << "both files at both flushes are renamed into place";
  EXPECT_EQ(intoPlace[0].before, "an older and much longer spool file than the one that replaces it\n");
  // Each flush adds two entries, metrics then stats, so index 2 is the metrics file of the second
  // flush.
  EXPECT_EQ(intoPlace[2].to, target);
  EXPECT_EQ(intoPlace[2].before, "<<<brant_generic_metrics>>>\nkestrel rate frames 7\n");
  EXPECT_EQ(readFile(target), "<<<brant_generic_metrics>>>\nkestrel rate frames 8\n");
  for (const char* name : {"kestrel.txt", "kestrel_stats.txt"}) {
    EXPECT_EQ(fs::status(spool() / name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
  EXPECT_THAT(spoolFiles(), UnorderedElementsAre("kestrel.txt", "kestrel_stats.txt"));
  EXPECT_THAT(tempFiles(), IsEmpty());
}

TEST_F(SpoolFileTest, AFailedCopyLeavesTheSpoolFileWholeAndNoCopyBehind) {
  struct Case {
    std::string_view label;
    RenameFault failRename;
    FileFault failWrite, failClose;
  };
  // The first two cases let the copy start and break it by its hidden name, leaving the temporary
  // file's own write and close alone. In the third the copy is complete, but the rename that would
  // put it into place is refused too.
  const Case cases[] = {
      {"writing the copy fails", crossDevice, named("."), nullptr},
      {"closing the copy fails", crossDevice, nullptr, named(".")},
      {"renaming the copy into place fails", kAlways, nullptr, nullptr},
  };
  const std::string old = "<<<brant_generic_metrics>>>\nkestrel rate frames 1\n";
  store_.Rate("kestrel", "frames", "")->IncrementBy(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    plant("kestrel.txt", old);
    // All three faults are assigned in each round, empty ones included, so none carries over from
    // the case before.
    files_.failRename = c.failRename;
    files_.failWrite = c.failWrite;
    files_.failClose = c.failClose;
    EXPECT_EQ(flush().Text(), "failed to move or copy temporary generic metrics spool file to spool directory");
    EXPECT_EQ(readFile(spool() / "kestrel.txt"), old);
    // The stats file is absent as well, because a flush ends at the first file that fails.
    EXPECT_THAT(spoolFiles(), ::testing::ElementsAre("kestrel.txt"));
    EXPECT_THAT(tempFiles(), IsEmpty());
  }
}

TEST_F(SpoolFileTest, AFileThatWasNotWrittenWholeNeverReplacesTheSpoolFile) {
  struct Case {
    std::string_view label;
    int metrics;
    FileFault failWrite, failClose;
    std::string error;
    bool newMetricsFile;  // the metrics file succeeded and was replaced
  };
  const std::string metricsFailed = "failed to write temporary generic metrics spool file: ";
  const std::string statsFailed = "failed to write temporary stats spool file: ";
  // 300 metrics fill several buffers: the failure comes during the walk.
  const Case cases[] = {
      {"a write during the walk fails", 300, named("kestrel.txt"), nullptr, metricsFailed + "no space left on device",
       false},
      {"the final flush fails", 1, named("kestrel.txt"), nullptr, metricsFailed + "no space left on device", false},
      {"the close fails", 1, nullptr, named("kestrel.txt"), metricsFailed + "input/output error", false},
      {"the stats file's flush fails", 1, named("kestrel_stats.txt"), nullptr, statsFailed + "no space left on device",
       true},
  };
  const std::string oldMetrics = "<<<brant_generic_metrics>>>\nkestrel rate frames 1\n";
  // Holds one line more than a newly written stats file here would, so an unwanted replacement
  // shows in the comparison.
  const std::string oldStats = "<<<stats>>>\nFORMAT=MLF1\n2024-11-08 11:53:40 kestrel rate frames 1\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    plant("kestrel.txt", oldMetrics);
    plant("kestrel_stats.txt", oldStats);
    // A fresh store per case: in a shared one, the 300 metrics of the first case would also be
    // written in the later ones.
    Store store;
    Spooler spooler(store, &files_);
    for (int i = 0; i < c.metrics; ++i) store.Rate("kestrel", fmt::format("frames_{:03}_padding", i), "")->IncrementBy(1);
    files_.failWrite = c.failWrite;
    files_.failClose = c.failClose;
    ASSERT_FALSE(spooler.Configure(config_));
    EXPECT_EQ(SpoolerTestAccess::Flush(spooler).Text(), c.error);
    // The metrics file is already in place when the stats file is written. A failure there thus
    // leaves new metrics beside old stats; the flush does not undo its first half.
    if (c.newMetricsFile) {
      EXPECT_EQ(readFile(spool() / "kestrel.txt"),
                "<<<brant_generic_metrics>>>\nkestrel rate frames_000_padding 1\n");
    } else {
      EXPECT_EQ(readFile(spool() / "kestrel.txt"), oldMetrics);
    }
    EXPECT_EQ(readFile(spool() / "kestrel_stats.txt"), oldStats);
    EXPECT_THAT(tempFiles(), IsEmpty());
  }
}

TEST_F(SpoolFileTest, FailuresEndInTheirErrorTextsAndLeaveNoTemporaryFile) {
  struct Case {
    std::string_view label;
    std::string spoolDirectory;  // empty: the test's spool directory
    std::string tmpDir;          // empty: the test's temporary directory
    bool failRename;
    std::string_view error;
  };
  const std::string plainFile = (root_.Path() / "plain").string();
  std::ofstream(plainFile) << "x";
  const Case cases[] = {
      {"spool directory is a plain file", plainFile, "", true,
       "failed to move or copy temporary generic metrics spool file to spool directory"},
      {"temporary directory missing", "", (root_.Path() / "gone").string(), false,
       "failed to create temporary generic metrics spool file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    config_.SpoolDirectory = c.spoolDirectory.empty() ? spool().string() : c.spoolDirectory;
    // Lives for one round of the loop, so TMPDIR points back at the fixture's directory before the
    // next case.
    std::optional<ScopedTmpDir> tmp;
    if (!c.tmpDir.empty()) tmp.emplace(c.tmpDir);
    // Stays set for the cases that follow. The second case is not affected: it fails at creating
    // the temporary file, before any rename.
    if (c.failRename) files_.failRename = kAlways;
    const Error err = flush();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_THAT(tempFiles(), IsEmpty());
    EXPECT_FALSE(fs::exists(spool() / "kestrel_stats.txt")) << "a failed metrics file skips the stats file";
  }
}

TEST_F(SpoolFileTest, AMissingSpoolDirectoryFallsBackToTheCheckmkDefault) {
  // Where that directory exists, the fallback would succeed and write test files into the agent's
  // real spool directory.
  if (fs::exists(kDefaultSpoolDirectory)) GTEST_SKIP() << "the Checkmk spool directory exists on this machine";
  config_.SpoolDirectory = (root_.Path() / "missing").string();
  const Error err = flush();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "failed to move or copy temporary generic metrics spool file to spool directory");
  // The configured directory is not created on demand.
  EXPECT_FALSE(fs::exists(root_.Path() / "missing"));
}

TEST_F(SpoolFileTest, AChangeOfSpoolDirectoryIsReportedOnceEachWay) {
  if (fs::exists(kDefaultSpoolDirectory)) GTEST_SKIP() << "the Checkmk spool directory exists on this machine";
  CaptureLog log;
  ASSERT_FALSE(flush());
  EXPECT_THAT(log.At(Level::kWarning), IsEmpty()) << "the configured directory in use is not worth a line";

  fs::remove_all(spool());
  // The directory is chosen anew at each flush, without another Configure. Three flushes in the
  // same state give one warning, since only a change is reported, although each of them fails.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(SpoolerTestAccess::Flush(spooler_)) << "the default directory is missing too";
  EXPECT_THAT(log.At(Level::kWarning),
              ElementsAre(fmt::format("Chain Monitoring spool directory is now {}: configured spool directory {} is "
                                      "missing",
                                      kDefaultSpoolDirectory, spool().string())));

  log.Clear();
  fs::create_directory(spool());
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(SpoolerTestAccess::Flush(spooler_));
  // The way back is a change too and gets its own line, this time without a reason.
  EXPECT_THAT(log.At(Level::kWarning), ElementsAre("Chain Monitoring spool directory is now " + spool().string()));
  EXPECT_THAT(spoolFiles(), UnorderedElementsAre("kestrel.txt", "kestrel_stats.txt"));
}

TEST_F(SpoolFileTest, StartRemovesLeftoverTemporaryFilesOfItsOwnNamingAndNothingElse) {
  CaptureLog log;
  const auto put = [&](const std::string& name) { std::ofstream(temp() / name) << "left over"; };
  // What a flush killed between creating and removing its files leaves.
  for (const char* name : {"kestrel.txt2945871263", "kestrel_stats.txt123", "kestrel.txt0"}) put(name);
  // Names of other services, other programs, or no temporary name at all.
  std::vector<std::string> foreign = {"kestrel.txt",     "kestrel_stats.txt", "kestrel.txt12a",  "kestrel.txt-1",
                                      "kestrel.txt.123", ".kestrel.txt123",   "other.txt123",    "kestrel2.txt123",
                                      "xkestrel.txt123", "other_stats.txt7",  "kestrel_stats123"};
  for (const std::string& name : foreign) put(name);
  // Our naming, but not a regular file.
  fs::create_directory(temp() / "kestrel.txt77");
  std::ofstream(root_.Path() / "target") << "not ours to remove";
  fs::create_symlink(root_.Path() / "target", temp() / "kestrel_stats.txt88");
  // Added after the loop that creates the foreign files: put would write through the symbolic link
  // and change its target.
  foreign.insert(foreign.end(), {"kestrel.txt77", "kestrel_stats.txt88"});
  if (::geteuid() == 0) {  // only root can give a file away
    put("kestrel.txt55");
    ASSERT_EQ(::chown((temp() / "kestrel.txt55").c_str(), 65534, 65534), 0);
    foreign.push_back("kestrel.txt55");
  }

  config_.FlushInterval = 1h;  // no flush during the test
  ASSERT_FALSE(spooler_.Configure(config_));
  async::CancelContext ctx;
  async::WaitGroup wg;
  ASSERT_FALSE(spooler_.Start(ctx.Token(), wg));
  spooler_.Stop();

  EXPECT_THAT(tempFiles(), ::testing::UnorderedElementsAreArray(foreign));
  EXPECT_EQ(readFile(root_.Path() / "target"), "not ours to remove");
  // Three is the number of names from the first loop, where digits alone follow the file name. A
  // letter, a sign or a dot after it, a prefix, another service, a directory, a link or another
  // owner each keeps an entry in place.
  EXPECT_THAT(log.At(Level::kDebug),
              ::testing::Contains("Removed 3 leftover temporary spool files from " + temp().string()));
  EXPECT_THAT(log.At(Level::kError), IsEmpty());
}

TEST_F(SpoolFileTest, AFailedWriteStopsTheCountAndMovesNothing) {
  CaptureLog log;
  // About 12 KB of lines: the first block that reaches the file fails.
  constexpr int kMetrics = 300;
  for (int i = 0; i < kMetrics; ++i) store_.Rate("kestrel", fmt::format("frames_{:03}_padding", i), "")->IncrementBy(1);
  files_.failWrite = kAlways;
  EXPECT_EQ(flush().Text(), "failed to write temporary generic metrics spool file: no space left on device");
  EXPECT_THAT(spoolFiles(), IsEmpty());
  EXPECT_THAT(tempFiles(), IsEmpty());
  int counted = -1;
  // The trace line is written even though the flush failed, so the count can be read from it.
  // Starting from -1 keeps a failed parse distinct from a count of 0.
  ASSERT_EQ(std::sscanf(log.At(Level::kTrace)[0].c_str(), "Flushed %d Chain Monitoring generic metrics", &counted), 1);
  // Only the lines that fitted into the first block count as written.
  EXPECT_GT(counted, 0);
  EXPECT_LT(counted, kMetrics / 2);
}

TEST(SpoolWriterTest, BufferedWriterKeepsItsFirstError) {
  FaultyFileSystem files;
  files.failWrite = kAlways;
  // Descriptor -1 is never written to while the fault is set, because the fault answers before the
  // real write.
  BufferedWriter buffer(files, -1);
  EXPECT_FALSE(buffer.Write("short"));  // still buffered
  // With "short" still waiting, this exceeds the buffer's size and forces a write, which fails.
  EXPECT_TRUE(buffer.Write(std::string(BufferedWriter::kSize, 'x')));
  // Both calls below must report an error even without the fault: bytes that were lost cannot be
  // made good by later ones.
  files.failWrite = nullptr;
  EXPECT_TRUE(buffer.Write("more"));
  EXPECT_TRUE(buffer.Flush());
}

TEST(SpoolWriterTest, TimestampsAreWholeUtcSeconds) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  // 2024-11-08T12:53:40+01:00
  const auto cet = sys_days{2024y / November / 8} + 12h + 53min + 40s - 1h;
  // The offset is subtracted, so 12:53:40 at +01:00 comes out as 11:53:40.
  EXPECT_EQ(GetChainMonitoringTimestamp(cet), "2024-11-08 11:53:40");
  // 2024-12-31T23:59:59.900Z
  const auto late = sys_days{2024y / December / 31} + 23h + 59min + 59s + 900ms;
  // The fraction is cut off, not rounded up into the new year.
  EXPECT_EQ(GetChainMonitoringTimestamp(time_point_cast<system_clock::duration>(late)), "2024-12-31 23:59:59");
  // Half a second before the epoch is still the last second of 1969.
  EXPECT_EQ(GetChainMonitoringTimestamp(system_clock::time_point{} - 500ms), "1969-12-31 23:59:59");
}

TEST(SpoolWriterTest, DurationsInCompactText) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string_view text;
  };
  // From one second up, the smaller units are spelled out even when zero, as in 1h0m0s, and hours
  // are the largest unit, so 26 hours stay 26h. Below one second the text uses a single unit with
  // a fraction: 1500 ns is 1.5µs.
  const Case cases[] = {
      {5s, "5s"},        {1min, "1m0s"},       {1h, "1h0m0s"},     {1500ms, "1.5s"},    {500ms, "500ms"},
      {90s, "1m30s"},    {0ns, "0s"},          {999ns, "999ns"},   {1500ns, "1.5µs"},  {-5s, "-5s"},
      {1001ms, "1.001s"}, {26h + 3s, "26h0m3s"}, {1ms, "1ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatDuration(c.d), c.text);
  }
}

TEST(SpoolWriterTest, JoinedPathsAreClean) {
  EXPECT_EQ(JoinPath("/var/spool/", "k.txt"), "/var/spool/k.txt");
  // The clean-up folds the double slash, drops "." and lets ".." cancel the "x" before it.
  EXPECT_EQ(JoinPath("/var//spool/./x/..", "k.txt"), "/var/spool/k.txt");
  EXPECT_EQ(JoinPath("rel", "k.txt"), "rel/k.txt");
}

TEST(ValidateTest, ServiceNames) {
  struct Case {
    std::string_view service;
    std::string_view error;  // empty: valid
  };
  const Case cases[] = {{"kestrel", ""},
                        {"node-1.a_b", ""},
                        {"", "empty or invalid service name"},
                        {"two words", "empty or invalid service name"},
                        {"a/b", "empty or invalid service name"},
                        {"késtrel", "empty or invalid service name"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    Config config;
    config.Service = c.service;
    // An absent error has an empty text, so one comparison covers valid and invalid names.
    EXPECT_EQ(Validate(config).Text(), c.error);
  }
  EXPECT_EQ(Validate(std::nullopt).Text(), "config cannot be nil");
}

class SpoolerTest : public ::testing::Test {
 protected:
  Store store_;
  Spooler spooler_{store_};
  CaptureLog log_;
};

TEST_F(SpoolerTest, AnswersBeforeAndAfterConfiguration) {
  // Before any configuration the service is the placeholder itself, so metrics recorded that early
  // are still written under the service configured later.
  EXPECT_EQ(spooler_.GetService(), "{{.Service}}");
  EXPECT_EQ(spooler_.GetAggregationInterval(), 1min);
  EXPECT_EQ(spooler_.Configure(std::nullopt).Text(), "config cannot be nil");

  Config config;
  config.Service = "kestrel";
  // Differs from the one-minute default, so the answer below can only come from this record.
  config.AggregationInterval = 20s;
  ASSERT_FALSE(spooler_.Configure(config));
  EXPECT_EQ(spooler_.GetService(), "kestrel");
  EXPECT_EQ(spooler_.GetAggregationInterval(), 20s);
  config.Service = "changed";
  config.AggregationInterval = 5s;
  EXPECT_EQ(spooler_.GetService(), "kestrel") << "the spooler keeps its own copy of the record";
  EXPECT_EQ(spooler_.GetAggregationInterval(), 20s);

  Config bad;
  bad.Service = "two words";
  EXPECT_EQ(spooler_.Configure(bad).Text(), "empty or invalid service name");
  EXPECT_EQ(spooler_.GetService(), "kestrel") << "a rejected configuration keeps the previous one";
  EXPECT_TRUE(spooler_.IsConfigured());
}

TEST_F(SpoolerTest, StartRefusesWhatItCannotRunAndADisabledSpoolerStartsNothing) {
  async::CancelContext ctx;
  async::WaitGroup wg;
  EXPECT_EQ(spooler_.Start(ctx.Token(), wg).Text(), "configuration not set");

  Config config;
  config.Service = "kestrel";
  ASSERT_FALSE(spooler_.Configure(config));
  config.IsDisabled = true;
  ASSERT_FALSE(spooler_.Configure(config));  // the spooler holds a copy: configure the change

  // Drops what the calls above may have logged, so that the emptiness check speaks for the
  // disabled Start alone.
  log_.Clear();
  EXPECT_FALSE(spooler_.Start(ctx.Token(), wg));
  // A wait of zero succeeds only if the group is empty right now.
  EXPECT_TRUE(wg.WaitFor(0s)) << "a disabled spooler registers nothing";
  EXPECT_THAT(log_.Entries(), IsEmpty());
  EXPECT_EQ(spooler_.GetService(), "kestrel");

  spooler_.Stop();  // nothing started: no effect
  spooler_.Stop();
}

TEST_F(SpoolerTest, StartReportsAFlushWorkerThatCannotBeCreated) {
  Spooler spooler(store_);
  Config config;
  config.Service = "kestrel";
  ASSERT_FALSE(spooler.Configure(config));
  async::CancelContext ctx;
  async::WaitGroup wg;
  async::RefuseThreadStartsForTesting([] { return true; });
  const Error err = spooler.Start(ctx.Token(), wg);
  // Removed before the first expectation, so that the refusal does not reach thread starts in
  // later tests.
  async::RefuseThreadStartsForTesting(nullptr);
  EXPECT_EQ(err.Text(), "failed to start flush worker: cannot start thread: Resource temporarily unavailable");
  // The text has gained a prefix on its way up, but the original kind of error must still be
  // recognisable underneath.
  EXPECT_TRUE(Is(err, async::ErrThreadStart));
  EXPECT_TRUE(wg.WaitFor(0s)) << "nothing stays registered";
  spooler.Stop();
}

TEST_F(SpoolerTest, StartLogsTheDefaultsInForce) {
  struct Case {
    std::string_view label;
    Config config;
    std::vector<std::string> messages;
    std::vector<std::string> warnings;
  };
  TempDir existing;
  TempDir temp;
  // An empty temporary directory of its own, so that no leftover files are found and no line about
  // removing them joins the expected messages.
  ScopedTmpDir tmpEnv(temp.Path().string());
  Config defaults;
  defaults.Service = "Node-A1";
  defaults.SpoolFileName = "has space";
  // Each record is a copy of an earlier one with few changes: negative and missing differ from
  // explicitly in one field each, so the extra line they cause belongs to that field.
  Config explicitly = defaults;
  explicitly.SpoolFileName = "";
  explicitly.SpoolDirectory = existing.Path().string();
  explicitly.FlushInterval = 2s;
  explicitly.AggregationInterval = 30s;
  Config negative = explicitly;
  negative.FlushInterval = -1s;
  Config missing = explicitly;
  missing.SpoolDirectory = (existing.Path() / "missing").string();
  const Case cases[] = {
      {"all defaults",
       defaults,
       {"Starting Chain Monitoring spooler", "Using service name node-a1 as spool file name",
        "Using default value 5s as flush interval", "Using default value 1m0s as aggregation interval",
        "Using default spool directory /var/lib/check_mk_agent/spool"},
       {}},
      {"all set; an empty file name falls back silently", explicitly, {"Starting Chain Monitoring spooler"}, {}},
      {"a negative flush interval takes the default",
       negative,
       {"Starting Chain Monitoring spooler", "Using default value 5s as flush interval"},
       {}},
      {"a configured spool directory that is missing: the default's line as ever, and a warning of its own",
       missing,
       {"Starting Chain Monitoring spooler", "Using default spool directory /var/lib/check_mk_agent/spool"},
       {"Configured spool directory " + missing.SpoolDirectory +
        " is missing: spool files go to /var/lib/check_mk_agent/spool"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Store store;
    Spooler spooler(store);
    async::CancelContext ctx;
    async::WaitGroup wg;
    log_.Clear();
    ASSERT_FALSE(spooler.Configure(c.config));
    ASSERT_FALSE(spooler.Start(ctx.Token(), wg));
    spooler.Stop();
    ASSERT_TRUE(wg.WaitFor(10s));
    std::vector<std::string> messages = log_.At(Level::kDebug);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "Stopping Chain Monitoring spooler");
    // The closing line is the same for every case; without it the list holds just the start-up
    // lines, compared in order.
    messages.pop_back();
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(log_.At(Level::kWarning), c.warnings);
  }
}

TEST_F(SpoolerTest, AFlushErrorIsReportedOncePerDistinctText) {
  const Error full = Error::New("failed to create temporary generic metrics spool file");
  const Error other = Error::New("failed to move or copy temporary stats spool file to spool directory");
  // The first report goes to error level; the two repeats appear at debug level with the bare
  // error text, which is what the checks below count.
  for (const Error& err : {full, full, full}) SpoolerTestAccess::LogErrorIfNeeded(spooler_, err);
  auto errors = log_.With("Failed to flush Chain Monitoring data");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Level, Level::kError);
  EXPECT_EQ(errors[0].Error, full.Text());
  EXPECT_THAT(log_.At(Level::kDebug), ElementsAre(full.Text(), full.Text()));

  SpoolerTestAccess::LogErrorIfNeeded(spooler_, other);  // a new text
  SpoolerTestAccess::LogErrorIfNeeded(spooler_, Error());
  // The empty error before this one stands for a successful flush and clears the memory, so the
  // same text counts as new: one report of full and two of other make 3.
  SpoolerTestAccess::LogErrorIfNeeded(spooler_, other);  // again after a success
  EXPECT_EQ(log_.At(Level::kError).size(), 3u);
}

TEST_F(SpoolerTest, FlushIntervalIsThePeriodOfTheWorkersFlushesWhileThereAreAny) {
  EXPECT_EQ(spooler_.FlushInterval(), std::nullopt) << "not configured";
  struct Case {
    std::chrono::nanoseconds configured;
    bool disabled;
    std::optional<std::chrono::nanoseconds> period;
  };
  // Zero and negative intervals both take the default of 5 s, and a disabled spooler has no period
  // whatever it is configured with.
  const Case cases[] = {
      {0s, false, 5s}, {2s, false, 2s}, {-1s, false, 5s}, {250ms, false, 250ms}, {2s, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.configured.count() << " ns, disabled " << c.disabled);
    Config config;
    config.Service = "kestrel";
    config.FlushInterval = c.configured;
    config.IsDisabled = c.disabled;
    ASSERT_FALSE(spooler_.Configure(config));
    EXPECT_EQ(spooler_.FlushInterval(), c.period);
  }
}

// A caller's own timer in place of the flush worker: the same start-up
// steps, files, error lines and end line.
TEST_F(SpoolerTest, FlushesRunByTheCallerWriteAndLogWhatTheWorkersWould) {
  TempDir spool;
  TempDir temp;
  ScopedTmpDir tmpEnv(temp.Path().string());
  Config config;
  config.Service = "kestrel";
  config.SpoolDirectory = spool.Path().string();
  config.FlushInterval = 2s;
  config.AggregationInterval = 1min;
  ASSERT_FALSE(spooler_.Configure(config));
  const fs::path leftover = temp.Path() / "kestrel.txt123";
  std::ofstream(leftover) << "left over";
  auto rate = store_.Rate("kestrel", "frames", "");
  log_.Clear();
  // Performs the start-up steps, clean-up of leftovers included, on the calling thread and leaves
  // the flushes to FlushNow.
  ASSERT_FALSE(spooler_.StartWithoutWorker());
  EXPECT_FALSE(fs::exists(leftover));

  rate->IncrementBy(1);
  spooler_.FlushNow();
  EXPECT_EQ(readFile(spool.Path() / "kestrel.txt"), "<<<brant_generic_metrics>>>\nkestrel rate frames 1\n");
  EXPECT_THAT(readFile(spool.Path() / "kestrel_stats.txt"), StartsWith("<<<stats>>>\nFORMAT=MLF1\n"));

  {
    // Makes both flushes fail at creating their temporary file. TMPDIR returns to the existing
    // directory at the end of the block.
    ScopedTmpDir missing((temp.Path() / "missing").string());
    spooler_.FlushNow();
    spooler_.FlushNow();
  }
  auto errors = log_.With("Failed to flush Chain Monitoring data");
  ASSERT_EQ(errors.size(), 1U) << "a repeated error is logged once at error level";
  EXPECT_EQ(errors[0].Error, "failed to create temporary generic metrics spool file");

  spooler_.Stop();
  spooler_.Stop();
  const std::vector<std::string> debug = log_.At(Level::kDebug);
  // The successful flush adds nothing at debug level, and of the two failures only the repeated
  // one appears here, since the first went to error level.
  EXPECT_THAT(debug, ElementsAre("Starting Chain Monitoring spooler",
                                 "Removed 1 leftover temporary spool files from " + temp.Path().string(),
                                 "failed to create temporary generic metrics spool file",
                                 "Stopping Chain Monitoring spooler"))
      << "the end is logged once, by the first Stop";
}

TEST(SpoolerWorkerTest, WritesTheFilesEveryIntervalUntilCancelled) {
  TempDir spool;
  TempDir temp;
  ScopedTmpDir tmpEnv(temp.Path().string());
  Store store;
  Spooler spooler(store);
  Config config;
  config.Service = "kestrel";
  config.SpoolDirectory = spool.Path().string();
  config.FlushInterval = 20ms;
  ASSERT_FALSE(spooler.Configure(config));
  auto rate = store.Rate("kestrel", "frames", "");
  rate->IncrementBy(1);

  async::CancelContext ctx;
  async::WaitGroup wg;
  ASSERT_FALSE(spooler.Start(ctx.Token(), wg));
  // Reading this file while the worker replaces it is sound: it is renamed into place, so a reader
  // gets the whole old or the whole new text.
  const fs::path file = spool.Path() / "kestrel.txt";
  // Later flushes pick up later counts; generous bound for a loaded machine.
  rate->IncrementBy(1);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // A flush writes the metrics file first, then the stats file: wait for both.
  while ((readFile(file) != "<<<brant_generic_metrics>>>\nkestrel rate frames 2\n" ||
          !fs::exists(spool.Path() / "kestrel_stats.txt")) &&
         std::chrono::steady_clock::now() < deadline) {
    // On a timeout the loop simply ends, and the two expectations below fail with the text
    // actually found.
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(readFile(file), "<<<brant_generic_metrics>>>\nkestrel rate frames 2\n");
  EXPECT_TRUE(fs::exists(spool.Path() / "kestrel_stats.txt"));

  ctx.Cancel();  // the context given to Start ends the worker without Stop
  // The worker must have left before the test returns, because the group, the context and the
  // spooler are destroyed there.
  EXPECT_TRUE(wg.WaitFor(20s));
}

}  // namespace
}  // namespace kestrel::chainmonitoring

namespace kestrel::chainmonitoring {
namespace {

// A file system whose writes wait at a gate until the test opens it: a disk
// that stalls.
class StalledFileSystem final : public SpoolFileSystem {
 public:
  Error Write(int fd, std::string_view data) override {
    {
      // The lock covers only the gate: waiting releases it, so other threads can reach Open, and
      // the block ends before the real write.
      std::unique_lock hold(mu_);
      entered_ = true;
      cv_.notify_all();
      // open_ is never set back, so once the gate is open all later writes pass at once.
      cv_.wait(hold, [this] { return open_; });
    }
    return SpoolFileSystem::Write(fd, data);
  }
  bool WaitUntilAWriteHangs() {
    std::unique_lock hold(mu_);
    // Gives the predicate's value after at most 10 s, so a flush that never begins fails the test
    // instead of hanging it.
    return cv_.wait_for(hold, 10s, [this] { return entered_; });
  }
  void Open() {
    std::lock_guard hold(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;  // guarded by mu_
  bool open_ = false;     // guarded by mu_
};

// Runs `f` on a thread of its own; true when it returned within 10 s. The
// thread is joined at the latest when the gate is opened.
class Bounded {
 public:
  explicit Bounded(std::function<void()> f)
      : thread_([this, f = std::move(f)] {
          f();
          std::lock_guard hold(mu_);
          // Set under the mutex after f has returned. A caller that sees true from Returned can
          // therefore also read what f wrote.
          done_ = true;
          cv_.notify_all();
        }) {}
  // This join has no time limit: whatever f is stuck on must be released before the object goes
  // out of scope.
  ~Bounded() { thread_.join(); }
  bool Returned() {
    std::unique_lock hold(mu_);
    return cv_.wait_for(hold, 10s, [this] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  // Declared last because the thread starts during construction and uses the mutex, the condition
  // variable and the flag, which must exist by then.
  std::thread thread_;
};

// What the event loop records while the flush worker hangs in a write: none
// of it waits for the flush, and a stop gives up on the flush after its
// patience. Would the flush hold the spooler's state lock, the store's lock
// or a metric's lock across its file-system calls, the recording calls here
// would hang with it.
TEST(StalledDiskTest, RecordingAndStoppingNeverWaitForAFlushStuckInTheFileSystem) {
  CaptureLog log;
  TempDir spool;
  TempDir temp;
  ScopedTmpDir tmpEnv(temp.Path().string());
  // Declared before the spooler that is given its address, so it outlives it.
  StalledFileSystem disk;
  Store store;
  Spooler spooler(store, &disk);
  Config config;
  config.Service = "kestrel";
  config.SpoolDirectory = spool.Path().string();
  config.FlushInterval = 10ms;
  ASSERT_FALSE(spooler.Configure(config));
  auto frames = store.Rate("kestrel", "FromRS_NVR", "diag_received_ok");
  auto durations = store.Histogram("kestrel", "ToKAVO_Kestrel_2xx", 1min);
  frames->IncrementBy(1);
  durations->Append(3);

  async::CancelContext ctx;
  async::WaitGroup wg;
  ASSERT_FALSE(spooler.Start(ctx.Token(), wg));
  // From here on the worker sits in its first write until the gate opens, so everything up to Open
  // runs against a flush in progress.
  ASSERT_TRUE(disk.WaitUntilAWriteHangs()) << "no flush began";

  {
    // Declared before the thread that writes to it, so it still exists when that thread is joined.
    std::string service;
    Bounded recording([&] {
      service = spooler.GetService();
      (void)spooler.GetAggregationInterval();
      frames->IncrementBy(1);
      durations->Append(4);
      // Lookups, and a metric made anew, as a first frame or request does.
      store.Rate("kestrel", "FromRS_NVR", "diag_received_ok")->IncrementBy(1);
      store.Rate("kestrel", "FromRS_NVR", "swv_received_ok")->IncrementBy(1);
      store.Histogram("kestrel", "ToKAVO_Kestrel_5xx", 1min)->Append(7);
    });
    EXPECT_TRUE(recording.Returned()) << "recording waited for the stuck flush";
    EXPECT_EQ(service, "kestrel");

    // Starts as true, so the false expected below must have come from StopWithin giving up.
    bool stopped = true;
    Bounded stopping([&] { stopped = spooler.StopWithin(100ms); });
    EXPECT_TRUE(stopping.Returned()) << "the stop waited for the stuck flush";
    EXPECT_FALSE(stopped);
    EXPECT_THAT(log.At(Level::kWarning),
                ElementsAre("Chain Monitoring flush still running at shutdown, not waiting for it; its temporary "
                            "file is removed at the next start"));
    disk.Open();  // lets any hung call above finish before its thread is joined
  }
  // Once the disk moves again, the flush ends and the worker is joined.
  spooler.Stop();
  EXPECT_TRUE(wg.WaitFor(10s));
  // One increment before the stall and two during it, through the held pointer and through a
  // lookup that finds the same metric. The one on the new subtitle belongs to another metric.
  EXPECT_EQ(frames->GetValue(), 3U);
}

}  // namespace
}  // namespace kestrel::chainmonitoring
