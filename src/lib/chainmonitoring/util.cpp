#include "chainmonitoring/util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "posix/unique_fd.h"

namespace kestrel::chainmonitoring {

Error SpoolFileSystem::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Error::FromErrno("rename " + from);
  return {};
}

Error SpoolFileSystem::Write(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Error SpoolFileSystem::Close(int fd) {
  // Linux releases the descriptor even when close is interrupted.
  if (::close(fd) != 0 && errno != EINTR) return Error::FromErrno("close");
  return {};
}

SpoolFileSystem& DefaultFileSystem() noexcept {
  // Never destroyed: a flush left running at the process's end may still
  // call it while statics are torn down.
  static SpoolFileSystem* const fs = new SpoolFileSystem();
  return *fs;
}

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

Result<TempFile> TempFile::Create(const std::string& directory, std::string_view prefix) {
  thread_local std::mt19937 random{std::random_device{}()};
  // A name that exists already is not reused: draw again, a bounded number of times.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = JoinPath(directory, fmt::format("{}{}", prefix, static_cast<uint32_t>(random())));
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile(fd, std::move(path));
    if (errno != EEXIST) return std::unexpected(Error::FromErrno("create temporary file " + path));
  }
  return std::unexpected(Error::New("no free temporary file name"));
}

TempFile::TempFile(TempFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
  other.path_.clear();
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

Error TempFile::Close(SpoolFileSystem& fs) {
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  return fs.Close(fd);
}

namespace {

// True when `name` is `prefix` followed by one or more decimal digits.
bool isTempName(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  name.remove_prefix(prefix.size());
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

RemovedTempFiles RemoveTempFiles(const std::string& directory, std::initializer_list<std::string> prefixes) {
  RemovedTempFiles removed;
  posix::UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    removed.errors.push_back(Error::FromErrno("open " + directory));
    return removed;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd.get()), ::closedir);
  if (dir == nullptr) {
    removed.errors.push_back(Error::FromErrno("read " + directory));
    return removed;
  }
  fd.release();  // closed with the directory stream
  const int dirFd = ::dirfd(dir.get());
  const uid_t self = ::geteuid();
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) removed.errors.push_back(Error::FromErrno("read " + directory));
      break;
    }
    const std::string_view name = entry->d_name;
    if (std::none_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return isTempName(name, p); })) {
      continue;
    }
    // The entry itself, never what a symbolic link points to; unlinkat
    // removes names, so it cannot follow one either.
    struct stat st;
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) removed.errors.push_back(Error::FromErrno("stat " + JoinPath(directory, name)));
      continue;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != self) continue;
    if (::unlinkat(dirFd, entry->d_name, 0) != 0) {
      if (errno != ENOENT) removed.errors.push_back(Error::FromErrno("remove " + JoinPath(directory, name)));
      continue;
    }
    ++removed.count;
  }
  return removed;
}

Error BufferedWriter::Write(std::string_view data) {
  if (err_) return err_;
  if (buffer_.size() + data.size() > kSize) {
    if (Error err = Flush()) return err;
    if (data.size() >= kSize) {
      err_ = fs_.Write(fd_, data);
      return err_;
    }
  }
  buffer_ += data;
  return {};
}

Error BufferedWriter::Flush() {
  if (err_) return err_;
  if (!buffer_.empty()) err_ = fs_.Write(fd_, buffer_);
  buffer_.clear();
  return err_;
}

Error WriteLine(BufferedWriter& buffer, std::string_view line) {
  if (Error err = buffer.Write(line)) return err;
  return buffer.Write("\n");
}

namespace {

// Copies what is left of `in` (the file `source`) to `out`.
Error copyBytes(SpoolFileSystem& fs, int in, int out, const std::string& source) {
  char block[16384];
  for (;;) {
    const ssize_t n = ::read(in, block, sizeof block);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read " + source);
    }
    if (Error err = fs.Write(out, std::string_view(block, static_cast<std::size_t>(n)))) return err;
  }
}

}  // namespace

Error MoveOrCopyFile(SpoolFileSystem& fs, TempFile& source, const std::string& destination) {
  if (!fs.Rename(source.Path(), destination)) {
    source.Moved();
    return {};
  }
  posix::UniqueFd in(::open(source.Path().c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Error::FromErrno("open " + source.Path());
  // The Checkmk agent reads only names without a leading dot, and a rename
  // within one directory cannot cross a file system.
  const std::filesystem::path target(destination);
  auto copy = TempFile::Create(target.parent_path().string(), "." + target.filename().string());
  if (!copy) return copy.error();
  if (Error err = copyBytes(fs, in.get(), copy->Fd(), source.Path())) return err;
  if (Error err = copy->Close(fs)) return err;
  return fs.Rename(copy->Path(), destination);
}

std::string JoinPath(std::string_view directory, std::string_view name) {
  std::string joined = (std::filesystem::path(directory) / std::filesystem::path(name)).lexically_normal().string();
  if (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

std::string GetChainMonitoringTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // As strftime's "%Y-%m-%d %H:%M:%S" in UTC, by calendar arithmetic alone:
  // the C library's conversions consult the time zone database on the way.
  const auto day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss time{floor<seconds>(t - day)};
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

namespace {

// Writes the `digits` low decimal digits of v as a fraction with its trailing
// zeros left out (nothing when they are all zero) and returns v without them.
uint64_t appendFraction(std::string& out, uint64_t v, int digits) {
  std::string fraction;
  bool significant = false;
  for (int i = 0; i < digits; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    significant = significant || digit != '0';
    if (significant) fraction.insert(fraction.begin(), digit);
    v /= 10;
  }
  if (!fraction.empty()) {
    out += '.';
    out += fraction;
  }
  return v;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  // Unsigned, so that the most negative value has a magnitude too.
  uint64_t u = ns < 0 ? uint64_t{0} - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out = ns < 0 ? "-" : "";
  if (u < 1'000'000'000) {
    if (u < 1'000) return fmt::format("{}{}ns", out, u);
    const bool micro = u < 1'000'000;
    std::string fraction;
    u = appendFraction(fraction, u, micro ? 3 : 6);
    return fmt::format("{}{}{}{}", out, u, fraction, micro ? "µs" : "ms");
  }
  std::string fraction;
  u = appendFraction(fraction, u, 9);  // u is now whole seconds
  const uint64_t hours = u / 3600;
  const uint64_t minutes = u / 60 % 60;
  const uint64_t seconds = u % 60;
  if (hours > 0) out += fmt::format("{}h", hours);
  if (u >= 60) out += fmt::format("{}m", minutes);
  return fmt::format("{}{}{}s", out, seconds, fraction);
}

}  // namespace kestrel::chainmonitoring
