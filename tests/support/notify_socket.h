// NotifySocket: what systemd listens on for a service's notifications, for
// tests. A datagram socket, by default in the abstract namespace (no file to
// clean up), or a socket file in a fresh temporary directory that goes away
// with the object. Address() is the value for NOTIFY_SOCKET.
//
//   testing::NotifySocket systemd;  // or systemd(testing::NotifySocket::Kind::kFile)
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
#include <filesystem>
#include <string>
#include <system_error>

namespace kestrel::testing {

class NotifySocket {
 public:
  enum class Kind { kAbstract, kFile };

  explicit NotifySocket(Kind kind = Kind::kAbstract) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t size = 0;
    if (kind == Kind::kAbstract) {
      static std::atomic<int> counter{0};
      name_ = "kestrel-notify-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
      std::memcpy(addr.sun_path + 1, name_.data(), name_.size());  // sun_path[0] = 0: abstract
      size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
      address_ = "@" + name_;
    } else {
      std::string pattern = (std::filesystem::temp_directory_path() / "kestrel-notify-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) return;
      dir_ = pattern;
      address_ = dir_ + "/notify";
      if (address_.size() >= sizeof addr.sun_path) return;  // a long TMPDIR: Bound() says no
      std::memcpy(addr.sun_path, address_.data(), address_.size());
      size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() + 1);
    }
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), size) == 0;
    // Generous: the suite also runs under sanitizers on a loaded machine.
    const timeval timeout{.tv_sec = 30, .tv_usec = 0};
    if (bound_) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool Bound() const { return bound_; }
  const std::string& Address() const { return address_; }

  // The next notification, or "" when none came within 30 s.
  std::string Next() {
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  int fd_;
  bool bound_ = false;
  std::string name_;     // abstract: the name without its leading NUL
  std::string dir_;      // file: the temporary directory holding the socket
  std::string address_;  // for NOTIFY_SOCKET
};

}  // namespace kestrel::testing
