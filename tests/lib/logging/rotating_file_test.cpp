#include "logging/rotating_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "test_support.h"

namespace kestrel::logging {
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
  void SetUp() override { previousUmask_ = ::umask(022); }
  void TearDown() override { ::umask(previousUmask_); }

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
  EXPECT_EQ(Permissions(dir_.Path("a")), 0755u);
  EXPECT_EQ(Permissions(dir_.Path("a/b")), 0755u);
  EXPECT_EQ(Permissions(dir_.Path("a/b/app.log")), 0600u);
}

TEST_F(RotatingFileTest, ExistingFileIsAppendedOnlyWhileTheLineStaysBelowTheLimit) {
  struct Case {
    const char* label;
    std::string line;
    bool rotated;
  };
  // 10 existing bytes and a limit of 16.
  const Case cases[] = {
      {"room left", "12345", false},
      {"reaching the limit", "123456", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    WriteFile(dir.Path("app.log"), "0123456789");
    RotatingFileWriter w({.filename = dir.Path("app.log"), .maxSizeBytes = 16, .clock = clock_.AsFunction()});
    ASSERT_FALSE(w.Write(c.line));
    w.WaitForCleanUp();
    if (c.rotated) {
      EXPECT_EQ(dir.Names(), (Names{"app-2024-11-08T11-53-40.123.log", "app.log"}));
      EXPECT_EQ(ReadFile(dir.Path("app-2024-11-08T11-53-40.123.log")), "0123456789");
      EXPECT_EQ(ReadFile(dir.Path("app.log")), c.line);
    } else {
      EXPECT_EQ(dir.Names(), Names{"app.log"});
      EXPECT_EQ(ReadFile(dir.Path("app.log")), "0123456789" + c.line);
    }
  }
}

TEST_F(RotatingFileTest, RotatesBeforeALineThatWouldOverflow) {
  RotatingFileWriter w(Options("service.log", 10));
  ASSERT_FALSE(w.Write("aaaa\n"));
  ASSERT_FALSE(w.Write("bbbb\n"));  // exactly full: no rotation yet
  EXPECT_EQ(dir_.Names(), Names{"service.log"});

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
  EXPECT_EQ(dir_.Names(), Names{"app.log"});
  EXPECT_EQ(ReadFile(dir_.Path("app.log")), "1234\n");
  EXPECT_FALSE(w.Write("1234567\n")) << "a line of exactly the limit fits a fresh file";
}

TEST_F(RotatingFileTest, AFourthBackupRemovesTheOldest) {
  RotatingFileWriter w(Options("service.log", 4));
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(w.Write(std::to_string(i) + "..\n"));  // each line fills the file
    w.WaitForCleanUp();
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
  const Names removed = {"app-2024-11-07T11-53-40.122.log"};
  // Old enough to be removed, were they taken for backups of app.log.
  const Names unrelated = {"app-2023-01-01T00-00-00.000.txt", "other-2023-01-01T00-00-00.000.log",
                           "app-2023-13-01T00-00-00.000.log", "app-2023-01-01T00:00:00.000.log",
                           "app-2023-01-01T00-00-00.000.log.gz", "app-2023-01-01T00-00-00.0001.log"};
  for (const auto* group : {&kept, &removed, &unrelated}) {
    for (const std::string& name : *group) WriteFile(dir_.Path(name), "x\n");
  }

  RotatingFileWriter w(Options("app.log", 100));
  ASSERT_FALSE(w.Write("line\n"));
  w.WaitForCleanUp();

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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename);
    const std::string name = RotatingFileWriter::BackupName(c.filename, ExampleTime());
    EXPECT_EQ(name, c.want);
    const std::string base = name.substr(name.rfind('/') + 1);
    EXPECT_EQ(RotatingFileWriter::BackupTime(c.filename, base), ExampleTime());
  }
}

TEST_F(RotatingFileTest, UnusablePathFailsEachWriteUntilItIsFixed) {
  // A regular file where a directory should be: fails even for root.
  WriteFile(dir_.Path("blocked"), "");
  RotatingFileWriter w(Options("blocked/app.log", 100));
  EXPECT_TRUE(w.Write("lost\n"));
  EXPECT_TRUE(w.Write("lost too\n"));

  ASSERT_EQ(::unlink(dir_.Path("blocked").c_str()), 0);
  EXPECT_FALSE(w.Write("kept\n"));
  EXPECT_EQ(ReadFile(dir_.Path("blocked/app.log")), "kept\n");
}

TEST_F(RotatingFileTest, FullDiskReportsAnErrorPerLine) {
  ASSERT_EQ(::symlink("/dev/full", dir_.Path("app.log").c_str()), 0);
  RotatingFileWriter w(Options("app.log", 100));
  for (int i = 0; i < 3; ++i) {
    const kestrel::Error err = w.Write("line\n");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "write log file: No space left on device");
  }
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
    threads.emplace_back([&w, t, this] {
      for (int i = 0; i < kLines; ++i) {
        ASSERT_FALSE(w.Write(std::to_string(t) + ":" + std::to_string(i) + "\n"));
        clock_.Advance(1ms);  // distinct backup names
      }
    });
  }
  for (auto& th : threads) th.join();
  w.WaitForCleanUp();

  std::vector<std::string> lines;
  for (const std::string& name : dir_.Names()) {
    const std::string text = ReadFile(dir_.Path(name));
    EXPECT_LE(static_cast<int64_t>(text.size()), kLimit) << name;
    for (const std::string& line : testing::Lines(text)) lines.push_back(line);
  }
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
