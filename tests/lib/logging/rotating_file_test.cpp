/*
 * Drives a RotatingFileWriter against real files in temporary directories and judges it by what it
 * leaves behind: file names, contents, modes and error texts. Write returns an Error that tests
 * true on failure, so EXPECT_FALSE around a write means that it succeeded. Time comes from a clock
 * moved by hand, which makes the stamps in backup names and the retry interval exact. Clean-up of
 * backups can outlast the Write that set it off, so tests that depend on removals call
 * WaitForCleanUp before they list the directory.
 */
#include "logging/rotating_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "test_support.h"

namespace kestrel::logging {

// The writer's test seam: waits until no clean-up of backups is due or running.
struct RotatingFileWriterTestAccess {
  static void WaitForCleanUp(RotatingFileWriter& w) { w.waitForCleanUp(); }
};

namespace {

using namespace std::chrono_literals;
using testing::ExampleTime;
using testing::ManualClock;
using testing::Permissions;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using Names = std::vector<std::string>;

class RotatingFileTest : public ::testing::Test {
 protected:
  // Fixes the umask so that the expected modes do not depend on the caller's environment. It
  // belongs to the whole process, hence the restore in TearDown.
  void SetUp() override { previousUmask_ = ::umask(022); }
  void TearDown() override { ::umask(previousUmask_); }

  // Leaves maxBackups and maxAge at their defaults, which the clean-up tests rely on. The clock
  // function points into the fixture, so a writer built from these options must not outlive it.
  RotatingFileOptions Options(const std::string& name, int64_t maxSize) {
    return {.filename = dir_.Path(name), .maxSizeBytes = maxSize, .clock = clock_.AsFunction()};
  }

  TempDir dir_;
  ManualClock clock_;
  mode_t previousUmask_ = 0;
};

TEST_F(RotatingFileTest, FirstWriteCreatesDirectoriesAndAPrivateFile) {
  RotatingFileWriter w(Options("a/b/app.log", 100));
  EXPECT_FALSE(w.Write("one\n"));
  EXPECT_FALSE(w.Write("two\n"));
  EXPECT_EQ(ReadFile(dir_.Path("a/b/app.log")), "one\ntwo\n");
  // Under umask 022 a directory can get at most 0755, while the file's 0600 is narrower than the
  // umask alone would make it.
  EXPECT_EQ(Permissions(dir_.Path("a")), 0755u);
  EXPECT_EQ(Permissions(dir_.Path("a/b")), 0755u);
  EXPECT_EQ(Permissions(dir_.Path("a/b/app.log")), 0600u);
}

// The first write decides between appending and rotating: 10 + 5 = 15 is below 16 and is appended,
// 10 + 6 = 16 is not and rotates. This is stricter than for a file the writer already has open,
// which may be filled exactly to its limit.
TEST_F(RotatingFileTest, ExistingFileIsAppendedOnlyWhileTheLineStaysBelowTheLimit) {
  struct Case {
    const char* label;
    std::string line;
    bool rotated;
  };
  // 10 existing bytes (whole lines) and a limit of 16.
  const Case cases[] = {
      {"room left", "12345", false},
      {"reaching the limit", "123456", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A directory per case, so that the files of one case do not show up in the listing of the
    // next.
    TempDir dir;
    WriteFile(dir.Path("app.log"), "012345678\n");
    RotatingFileWriter w({.filename = dir.Path("app.log"), .maxSizeBytes = 16, .clock = clock_.AsFunction()});
    ASSERT_FALSE(w.Write(c.line));
    RotatingFileWriterTestAccess::WaitForCleanUp(w);
    if (c.rotated) {
      // Names() sorts by byte value, and '-' comes before '.', so backups are listed ahead of the
      // live file.
      EXPECT_EQ(dir.Names(), (Names{"app-2024-11-08T11-53-40.123.log", "app.log"}));
      EXPECT_EQ(ReadFile(dir.Path("app-2024-11-08T11-53-40.123.log")), "012345678\n");
      EXPECT_EQ(ReadFile(dir.Path("app.log")), c.line);
    } else {
      EXPECT_EQ(dir.Names(), Names{"app.log"});
      EXPECT_EQ(ReadFile(dir.Path("app.log")), "012345678\n" + c.line);
    }
  }
}

TEST_F(RotatingFileTest, RotatesBeforeALineThatWouldOverflow) {
  RotatingFileWriter w(Options("service.log", 10));
  ASSERT_FALSE(w.Write("aaaa\n"));
  ASSERT_FALSE(w.Write("bbbb\n"));  // exactly full: no rotation yet
  EXPECT_EQ(dir_.Names(), Names{"service.log"});

  // The file holds 10 of 10 bytes, so two more force a rotation. Moving the clock first shows that
  // the stamp is the time of the rotation (:45), not that of the first write (:40).
  clock_.Advance(5s);
  ASSERT_FALSE(w.Write("c\n"));
  EXPECT_EQ(dir_.Names(), (Names{"service-2024-11-08T11-53-45.123.log", "service.log"}));
  EXPECT_EQ(ReadFile(dir_.Path("service-2024-11-08T11-53-45.123.log")), "aaaa\nbbbb\n");
  EXPECT_EQ(ReadFile(dir_.Path("service.log")), "c\n");
}

TEST_F(RotatingFileTest, NewFileTakesThePermissionsOfTheRotatedOne) {
  WriteFile(dir_.Path("app.log"), "old\n");
  ASSERT_EQ(::chmod(dir_.Path("app.log").c_str(), 0640), 0);
  RotatingFileWriter w(Options("app.log", 8));
  // 4 existing bytes and 8 new ones pass the limit of 8, so this first write already rotates. The
  // mode 0640 differs from the 0600 of a log created from nothing, so it can only come from the
  // old file.
  ASSERT_FALSE(w.Write("newline\n"));
  EXPECT_EQ(ReadFile(dir_.Path("app.log")), "newline\n");
  EXPECT_EQ(Permissions(dir_.Path("app.log")), 0640u);
}

TEST_F(RotatingFileTest, LineLongerThanTheLimitIsRejectedAndChangesNothing) {
  RotatingFileWriter w(Options("app.log", 8));
  ASSERT_FALSE(w.Write("1234\n"));
  const kestrel::Error err = w.Write("123456789");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "write length 9 exceeds maximum file size 8");
  // The length is checked before anything is moved: a rejected line must not cost a rotation,
  // since it would not fit the new file either.
  EXPECT_EQ(dir_.Names(), Names{"app.log"});
  EXPECT_EQ(ReadFile(dir_.Path("app.log")), "1234\n");
  // 5 + 8 bytes exceed the limit, so this line goes through a rotation; it also shows that the
  // writer still works after a rejection.
  EXPECT_FALSE(w.Write("1234567\n")) << "a line of exactly the limit fits a fresh file";
}

TEST_F(RotatingFileTest, AFourthBackupRemovesTheOldest) {
  RotatingFileWriter w(Options("service.log", 4));
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(w.Write(std::to_string(i) + "..\n"));  // each line fills the file
    // Waiting in each round lets one clean-up finish before the next rotation, so the result does
    // not hang on thread timing.
    RotatingFileWriterTestAccess::WaitForCleanUp(w);
    clock_.Advance(1s);
  }
  // Rotations at :41, :42, :43 and :44; the one at :41 is the fourth backup's victim.
  EXPECT_EQ(dir_.Names(), (Names{"service-2024-11-08T11-53-42.123.log", "service-2024-11-08T11-53-43.123.log",
                                 "service-2024-11-08T11-53-44.123.log", "service.log"}));
  EXPECT_EQ(ReadFile(dir_.Path("service-2024-11-08T11-53-42.123.log")), "1..\n");
  EXPECT_EQ(ReadFile(dir_.Path("service.log")), "4..\n");
}

TEST_F(RotatingFileTest, CleanUpOnOpenRemovesBackupsMoreThanADayOld) {
  // The clock reads 2024-11-08T11:53:40.123Z.
  const Names kept = {"app-2024-11-07T11-53-40.123.log",  // exactly a day old
                      "app-2024-11-08T11-00-00.000.log"};
  // One millisecond past the day, against the kept name that is exactly a day old: the age limit
  // itself still counts as young enough.
  const Names removed = {"app-2024-11-07T11-53-40.122.log"};
  // Old enough to be removed, were they taken for backups of app.log.
  const Names unrelated = {"app-2023-01-01T00-00-00.000.txt", "other-2023-01-01T00-00-00.000.log",
                           "app-2023-13-01T00-00-00.000.log", "app-2023-01-01T00:00:00.000.log",
                           "app-2023-01-01T00-00-00.000.log.gz", "app-2023-01-01T00-00-00.0001.log"};
  // Each unrelated name departs from the backup pattern in one way: extension, prefix, month 13,
  // colons, a further suffix, a four-digit fraction. Only three real backups exist, no more than
  // the default count allows, so the one that goes is removed for its age.
  for (const auto* group : {&kept, &removed, &unrelated}) {
    for (const std::string& name : *group) WriteFile(dir_.Path(name), "x\n");
  }

  RotatingFileWriter w(Options("app.log", 100));
  // There is no app.log yet, so this write opens a new file without rotating, and the clean-up
  // comes from the open alone.
  ASSERT_FALSE(w.Write("line\n"));
  RotatingFileWriterTestAccess::WaitForCleanUp(w);

  Names want = kept;
  want.insert(want.end(), unrelated.begin(), unrelated.end());
  want.push_back("app.log");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(dir_.Names(), want);
}

TEST_F(RotatingFileTest, BackupNames) {
  struct Case {
    const char* filename;
    const char* want;
  };
  const Case cases[] = {
      {"service.log", "service-2024-11-08T11-53-40.123.log"},
      {"/var/log/app/app.log", "/var/log/app/app-2024-11-08T11-53-40.123.log"},
      {"logs.d/noext", "logs.d/noext-2024-11-08T11-53-40.123"},
      {"archive.tar.gz", "archive.tar-2024-11-08T11-53-40.123.gz"},
  };
  // The stamp goes before the last dot of the last path component: the dot in "logs.d" does not
  // count, and "archive.tar.gz" is split before ".gz".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename);
    const std::string name = RotatingFileWriter::BackupName(c.filename, ExampleTime());
    EXPECT_EQ(name, c.want);
    // BackupTime takes a bare file name. Without a slash rfind gives npos, and npos + 1 wraps to
    // 0, which keeps the whole name.
    const std::string base = name.substr(name.rfind('/') + 1);
    EXPECT_EQ(RotatingFileWriter::BackupTime(c.filename, base), ExampleTime());
  }
}

TEST_F(RotatingFileTest, UnusablePathIsReportedOnceAndTriedAgainAfterTheInterval) {
  struct Case {
    const char* label;
    std::function<void(const TempDir&)> block;
    std::function<void(const TempDir&)> unblock;
    std::string wantError;
  };
  // Ways that fail even for root, who ignores permissions.
  const Case cases[] = {
      {"a regular file where the directory must be", [](const TempDir& d) { WriteFile(d.Path("logs"), ""); },
       [](const TempDir& d) { ::unlink(d.Path("logs").c_str()); }, "make log directory {}/logs: not a directory"},
      {"a directory where the file must be",
       [](const TempDir& d) { std::filesystem::create_directories(d.Path("logs/app.log")); },
       [](const TempDir& d) { ::rmdir(d.Path("logs/app.log").c_str()); },
       "open log file {}/logs/app.log: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    c.block(dir);
    RotatingFileWriter w({.filename = dir.Path("logs/app.log"), .maxSizeBytes = 100, .clock = clock_.AsFunction()});
    const kestrel::Error first = w.Write("lost\n");
    EXPECT_TRUE(Is(first, ErrLogFileOpen));
    // The pattern is picked at run time, so fmt::runtime is needed to get past the compile-time
    // format check.
    EXPECT_EQ(first.Text(), fmt::format(fmt::runtime(c.wantError), dir.Path()));
    const kestrel::Error second = w.Write("lost too\n");
    EXPECT_TRUE(Is(second, ErrLogFileUnavailable));
    EXPECT_FALSE(Is(second, ErrLogFileOpen)) << "reported once";

    // Lines within the interval do not touch the file system, even once the
    // path is usable again.
    c.unblock(dir);
    clock_.Advance(9s);
    EXPECT_TRUE(Is(w.Write("still lost\n"), ErrLogFileUnavailable));
    EXPECT_FALSE(std::filesystem::exists(dir.Path("logs/app.log")));

    clock_.Advance(1s);
    // 9s + 1s makes exactly 10s since the failed open, when the path is tried again. The lines
    // lost meanwhile are not kept for later: the file holds this one alone.
    EXPECT_FALSE(w.Write("kept\n"));
    EXPECT_EQ(ReadFile(dir.Path("logs/app.log")), "kept\n");
  }
}

TEST_F(RotatingFileTest, FailedRotationStartsANewReport) {
  RotatingFileWriter w(Options("logs/app.log", 8));
  ASSERT_FALSE(w.Write("first\n"));
  // The directory is replaced by a file: the rotation cannot re-create the log.
  std::filesystem::remove_all(dir_.Path("logs"));
  WriteFile(dir_.Path("logs"), "");
  // 6 + 7 bytes exceed 8, so this write must rotate. The earlier successful open ended any
  // previous report, so the failure shows up as ErrLogFileOpen once more before the quiet error
  // takes over.
  EXPECT_TRUE(Is(w.Write("second\n"), ErrLogFileOpen));
  EXPECT_TRUE(Is(w.Write("third\n"), ErrLogFileUnavailable));
}

TEST_F(RotatingFileTest, FullDiskReportsAnErrorPerLine) {
  // Writes to /dev/full fail with ENOSPC although opening it works. Unlike a failed open, a failed
  // write is therefore reported for each line, with no quiet interval.
  ASSERT_EQ(::symlink("/dev/full", dir_.Path("app.log").c_str()), 0);
  RotatingFileWriter w(Options("app.log", 100));
  for (int i = 0; i < 3; ++i) {
    const kestrel::Error err = w.Write("line\n");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "write log file: No space left on device");
  }
}

TEST_F(RotatingFileTest, TwoRotationsInOneMillisecondKeepBothBackups) {
  RotatingFileWriter w(Options("app.log", 4));
  for (const char* line : {"1..\n", "2..\n", "3..\n"}) ASSERT_FALSE(w.Write(line));  // the clock stands still
  RotatingFileWriterTestAccess::WaitForCleanUp(w);
  // The second backup is stamped a millisecond ahead of the clock, because a rename onto the .123
  // name would replace the first backup and lose "1..\n".
  EXPECT_EQ(dir_.Names(), (Names{"app-2024-11-08T11-53-40.123.log", "app-2024-11-08T11-53-40.124.log", "app.log"}));
  EXPECT_EQ(ReadFile(dir_.Path("app-2024-11-08T11-53-40.123.log")), "1..\n");
  EXPECT_EQ(ReadFile(dir_.Path("app-2024-11-08T11-53-40.124.log")), "2..\n");
  EXPECT_EQ(ReadFile(dir_.Path("app.log")), "3..\n");
}

TEST_F(RotatingFileTest, OnlyRegularFilesAreEverRotated) {
  struct Case {
    const char* label;
    bool regularAtFirst;  // a regular file at the first open, replaced before the rotation
    std::function<int(const std::string&)> place;  // puts the non-regular file; returns a reader or -1
    mode_t type;
  };
  const auto fifo = [](const std::string& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) return -1;
    // With O_NONBLOCK the open for reading returns at once, though no writer has the FIFO open
    // yet.
    return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // a reader, so writes do not block
  };
  // A device behind a link in the test's own directory: a rename would move
  // the link, never the system's /dev/null.
  const auto device = [](const std::string& path) { return ::symlink("/dev/null", path.c_str()) == 0 ? 0 : -1; };
  const Case cases[] = {
      {"a FIFO from the start", false, fifo, S_IFIFO},
      {"a device from the start", false, device, S_IFLNK},
      {"a FIFO that took the file's place", true, fifo, S_IFIFO},
      {"a device that took the file's place", true, device, S_IFLNK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string path = dir.Path("app.log");
    RotatingFileWriter w({.filename = path, .maxSizeBytes = 10, .clock = clock_.AsFunction()});
    int reader = -1;
    if (c.regularAtFirst) {
      ASSERT_FALSE(w.Write("old\n"));
      // The writer still holds the unlinked file open and goes on writing to it: 4 + 5 = 9 bytes
      // fit, the next line would make 14. That rotation opens the path again and finds what was
      // placed there, so one line is lost to the old file and four reach the new target.
      ASSERT_EQ(::unlink(path.c_str()), 0);
    }
    reader = c.place(path);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    for (int i = 0; i < 5; ++i) {
      ASSERT_FALSE(w.Write("line\n"));  // 25 bytes through a limit of 10
      clock_.Advance(1s);
    }
    RotatingFileWriterTestAccess::WaitForCleanUp(w);
    EXPECT_EQ(dir.Names(), Names{"app.log"}) << "nothing moved aside";
    struct stat st {};
    // lstat, not stat: the device cases must see the link itself, still in its place, and not
    // /dev/null behind it.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    if (c.type == S_IFIFO) {
      char buf[256];
      // At most 25 bytes are waiting, far less than a pipe holds, so one read fetches them all.
      const ssize_t n = ::read(reader, buf, sizeof buf);
      // The old file is written until the rotation; the FIFO takes the rest.
      const std::string want = c.regularAtFirst ? "line\nline\nline\nline\n" : "line\nline\nline\nline\nline\n";
      EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), want);
    }
    // For the device cases 0 only means success and is no descriptor of this test; closing it
    // would close standard input.
    if (reader > 0) ::close(reader);
  }
}

TEST_F(RotatingFileTest, ALineIsInTheFileWholeOrNotAtAll) {
  // A 64 KiB tmpfs, filled up and freed again: the real full disk, where a
  // write stops part-way.
  const std::string mnt = dir_.Path("mnt");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  // Mounting needs privileges that an ordinary test run lacks, so the test is skipped there
  // instead of failing.
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  // Unmounts on each way out, including a failed ASSERT, which returns early. It is declared
  // before the writer and so runs after the writer is gone, yet before the fixture removes the
  // directory that holds the mount point.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};

  // The limit of 1 MiB is far above the 64 KiB of the file system, so no rotation can interfere.
  RotatingFileWriter w({.filename = mnt + "/app.log", .maxSizeBytes = 1 << 20, .clock = clock_.AsFunction()});
  const std::string first = std::string(4000, 'a') + "\n";  // leaves 95 bytes in the file's first page
  ASSERT_FALSE(w.Write(first));
  {
    const std::string filler = mnt + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    // Takes the remaining pages until a write fails. The log's own first page stays allocated,
    // with its 95 bytes still free.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
    // Of these 201 bytes 95 fit that page and 106 would need a new one, so the write stops
    // part-way and the writer has to take the 95 back.
    const kestrel::Error err = w.Write(std::string(200, 'b') + "\n");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "write log file: No space left on device");
    // Compared inside EXPECT_TRUE so that a failure does not print thousands of characters.
    EXPECT_TRUE(ReadFile(mnt + "/app.log") == first) << "the part that fitted is cut off again";
    ASSERT_EQ(::unlink(filler.c_str()), 0);
  }
  // With space free again, the line must follow the first one directly, with no remnant or gap
  // between them.
  ASSERT_FALSE(w.Write("next\n"));
  const std::string got = ReadFile(mnt + "/app.log");
  EXPECT_TRUE(got == first + "next\n") << got.size() << " bytes, ending in \"" << got.substr(4000) << '"';
}

TEST_F(RotatingFileTest, ALineLeftUnfinishedBeforeTheOpenIsEndedFirst) {
  WriteFile(dir_.Path("app.log"), "whole\ncut sho");
  RotatingFileWriter w(Options("app.log", 100));
  // The existing text has no final newline, so the writer adds one before its first line;
  // otherwise the log would read "cut shonext". The second write shows that this happens once, not
  // per line.
  ASSERT_FALSE(w.Write("next\n"));
  ASSERT_FALSE(w.Write("then\n"));
  EXPECT_EQ(ReadFile(dir_.Path("app.log")), "whole\ncut sho\nnext\nthen\n");
}

TEST_F(RotatingFileTest, ConcurrentWritersKeepLinesWholeAndFilesWithinTheLimit) {
  constexpr int kThreads = 4;
  constexpr int kLines = 250;
  constexpr int64_t kLimit = 200;
  RotatingFileOptions options = Options("app.log", kLimit);
  options.maxBackups = 0;  // keep every backup so that every line can be counted
  options.maxAge = 0ns;
  RotatingFileWriter w(options);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&w, t, this] {
      for (int i = 0; i < kLines; ++i) {
        ASSERT_FALSE(w.Write(std::to_string(t) + ":" + std::to_string(i) + "\n"));
        clock_.Advance(1ms);  // distinct backup names
      }
    });
  }
  // The threads use w and the clock, and the files are complete only once they have all ended.
  for (auto& th : threads) th.join();
  RotatingFileWriterTestAccess::WaitForCleanUp(w);

  std::vector<std::string> lines;
  for (const std::string& name : dir_.Names()) {
    const std::string text = ReadFile(dir_.Path(name));
    // Checked for the backups and the live file alike: a size count that raced between threads
    // would let one grow past 200 bytes.
    EXPECT_LE(static_cast<int64_t>(text.size()), kLimit) << name;
    for (const std::string& line : testing::Lines(text)) lines.push_back(line);
  }
  // The order between threads is not fixed, so both lists are sorted. A torn, doubled or missing
  // line among the 4 * 250 = 1000 still makes them differ.
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) want.push_back(std::to_string(t) + ":" + std::to_string(i));
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);
}

}  // namespace
}  // namespace kestrel::logging
