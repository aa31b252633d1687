// NotifySocket: what systemd listens on for a service's notifications, for
// tests. A datagram socket in the abstract namespace (no file to clean up);
// Address() is the value for NOTIFY_SOCKET.
//
//   testing::NotifySocket systemd;
//   env.Set("NOTIFY_SOCKET", systemd.Address());
//   EXPECT_EQ(systemd.Next(), "READY=1");
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>

namespace kestrel::testing {

class NotifySocket {
 public:
  NotifySocket() : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    static std::atomic<int> counter{0};
    name_ = "kestrel-notify-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name_.data(), name_.size());  // sun_path[0] = 0: abstract
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), size) == 0;
    // Generous: the suite also runs under sanitizers on a loaded machine.
    const timeval timeout{.tv_sec = 30, .tv_usec = 0};
    if (bound_) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool Bound() const { return bound_; }
  std::string Address() const { return "@" + name_; }

  // The next notification, or "" when none came within 30 s.
  std::string Next() {
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  int fd_;
  bool bound_ = false;
  std::string name_;
};

}  // namespace kestrel::testing
