// The spool files when the temporary directory's file system is full: a
// spool file is replaced only by a file that was written whole, and the
// failed flush is logged.
//
// The temporary directory is a 1 MiB tmpfs mounted for the test (skipped
// where mounting is not permitted). Being another file system than the spool
// directory's, it also takes every flush through the copy fallback.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "e2e/kestrel_run.h"

namespace kestrel::e2e {
namespace {

using ::testing::HasSubstr;

// A tmpfs of 1 MiB on `dir` for the object's lifetime (room for the 512 KiB
// file ThreadSanitizer's runtime keeps in TMPDIR); detached (lazily, so
// that a file still open in it cannot keep it) when the object goes.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(std::string dir) : dir_(std::move(dir)) {
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0) {
      mounted_ = true;
    } else {
      error_ = errno;
    }
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool Mounted() const { return mounted_; }
  int Error() const { return error_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  int error_ = 0;
};

// Appends to `path` until the file system refuses more; the errno of that
// refusal, or 0 when it took everything offered (a bounded amount).
int FillUp(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  const std::vector<char> block(4096, 'f');
  int refused = 0;
  for (int i = 0; i < 512 && refused == 0; ++i) {
    if (::write(fd, block.data(), block.size()) < 0) refused = errno;
  }
  ::close(fd);
  return refused;
}

// Names in `dir` that start with a dot.
std::vector<std::string> HiddenFiles(const std::string& dir) {
  std::vector<std::string> hidden;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".")) hidden.push_back(name);
  }
  return hidden;
}

TEST(SpoolRobustnessTest, AFullTemporaryFileSystemLeavesTheSpoolFileAsItWas) {
  KestrelRun k;
  SmallTmpfs tmpfs(k.TmpDir());
  if (!tmpfs.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(tmpfs.Error());
  ASSERT_TRUE(k.Start());

  // A datagram of the wrong size gives the spool file a line of its own.
  k.SendDiag({0x01});
  const std::string metricsPath = k.SpoolDir() + "/kestrel.txt";
  const std::string expected =
      "<<<brant_generic_metrics>>>\n"
      "kestrel multi,rate FromRS_NVR,diag_received_nok 1\n";
  ASSERT_TRUE(Eventually([&] { return ReadFile(metricsPath) == expected; }))
      << ReadFile(metricsPath).value_or("(missing)") << "\noutput:\n" << k.Proc().Output();
  // Copied in from the other file system under a hidden name, then renamed.
  struct stat st {};
  ASSERT_EQ(::stat(metricsPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Full: the next flushes cannot write their temporary files. The filler is
  // topped up at every look, since a flush may free a page it held.
  const std::string filler = k.TmpDir() + "/filler";
  ASSERT_EQ(FillUp(filler), ENOSPC);
  const std::string failed = R"(level=error msg="Failed to flush Chain Monitoring data")";
  ASSERT_TRUE(Eventually([&] {
    FillUp(filler);
    return k.Proc().Stdout().find(failed) != std::string::npos || ReadFile(metricsPath) != expected;
  })) << k.Proc().Output();
  EXPECT_THAT(k.Proc().Stdout(), HasSubstr(failed));
  EXPECT_THAT(k.Proc().Stdout(),
              HasSubstr(R"(error="failed to write temporary generic metrics spool file: write: No space left on device")"));
  EXPECT_EQ(ReadFile(metricsPath), expected) << "the spool file was replaced by an incomplete one";

  const auto status = k.Stop();
  ASSERT_TRUE(status.has_value()) << k.Proc().Output();
  EXPECT_TRUE(status->exited && status->code == 0) << k.Proc().Output();
  EXPECT_EQ(ReadFile(metricsPath), expected);
  EXPECT_THAT(HiddenFiles(k.SpoolDir()), ::testing::IsEmpty()) << "a temporary copy was left behind";
  std::error_code ignored;
  std::filesystem::remove(filler, ignored);
  EXPECT_TRUE(std::filesystem::is_empty(k.TmpDir())) << "a temporary file was left behind";
}

}  // namespace
}  // namespace kestrel::e2e
