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
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace kestrel::posix
