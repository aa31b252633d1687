// UniqueFd: owns one file descriptor and closes it when it goes out of scope,
// unless released first.
//
//   posix::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (fd.get() < 0) return Error::FromErrno("open");
//   ...
//   return fd.release();  // the caller owns it now
#pragma once

#include <unistd.h>

#include <utility>

namespace kestrel::posix {

class UniqueFd {
 public:
  UniqueFd() noexcept : fd_(-1) {}
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and takes `fd`.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace kestrel::posix
