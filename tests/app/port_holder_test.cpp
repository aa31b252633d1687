// FindPortHolder on a proc tree of our own making: the socket tables as the
// kernel writes them, processes with their descriptors, and processes whose
// descriptors cannot be read.
#include "app/port_holder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kestrel::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

class FakeProc {
 public:
  FakeProc() {
    std::string pattern = (fs::temp_directory_path() / "proc-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    fs::create_directories(root_ + "/net");
    for (const char* table : {"udp", "udp6", "tcp", "tcp6"}) Write("net/" + std::string(table), kHeading);
  }
  ~FakeProc() { fs::remove_all(root_); }

  // A socket line: local address (hex, as the kernel writes it), state,
  // owner and inode.
  void Socket(const std::string& table, const std::string& local, const char* state, uid_t owner, int inode) {
    std::ofstream(root_ + "/net/" + table, std::ios::app)
        << fmt::format("   0: {} 00000000:0000 {} 00000000:00000000 00:00000000 00000000 {:>5}        0 {} 2 "
                       "0000000000000000 0\n",
                       local, state, owner, inode);
  }
  // A process named `name` with descriptors on the given socket inodes
  // (besides its standard input); `readable` false leaves its descriptors
  // out of reach.
  void Process(int pid, const std::string& name, std::initializer_list<int> inodes, bool readable = true) {
    const std::string dir = fmt::format("{}/{}", root_, pid);
    fs::create_directories(dir);
    Write(fmt::format("{}/comm", pid), name + "\n");
    if (!readable) return;
    fs::create_directories(dir + "/fd");
    fs::create_symlink("/dev/null", dir + "/fd/0");
    int fd = 3;
    for (int inode : inodes) fs::create_symlink(fmt::format("socket:[{}]", inode), fmt::format("{}/fd/{}", dir, fd++));
  }
  const std::string& Root() const { return root_; }

 private:
  void Write(const std::string& name, const std::string& text) { std::ofstream(root_ + "/" + name) << text; }
  std::string root_;
};

TEST(PortHolderTest, FindsTheProcessHoldingABoundPort) {
  const uid_t me = ::getuid();
  FakeProc proc;
  proc.Socket("udp", "00000000:C351", "07", me, 1001);                                  // 0.0.0.0:50001
  proc.Socket("udp6", "00000000000000000000000000000000:C352", "07", me, 1002);          // [::]:50002
  proc.Socket("udp", "0100007F:C353", "01", me, 1003);                                  // connected, not bound
  proc.Socket("tcp", "00000000:1F90", "0A", me, 1004);                                  // listening on 8080
  proc.Socket("tcp6", "00000000000000000000000000000000:1F91", "01", me, 1005);          // established
  proc.Process(10, "init", {});
  proc.Process(20, "nc", {1001, 1003});
  proc.Process(30, "kestrel", {1002, 1004, 1005});

  struct Case {
    const char* label;
    Transport transport;
    std::uint16_t port;
    std::optional<PortHolder> want;
  };
  const Case cases[] = {
      {"UDP over IPv4", Transport::kUdp, 50001, PortHolder{20, "nc"}},
      {"UDP over IPv6", Transport::kUdp, 50002, PortHolder{30, "kestrel"}},
      {"a connected UDP socket binds nothing", Transport::kUdp, 50003, std::nullopt},
      {"a listening TCP socket", Transport::kTcp, 8080, PortHolder{30, "kestrel"}},
      {"an established TCP connection listens on nothing", Transport::kTcp, 8081, std::nullopt},
      {"the other transport's port", Transport::kTcp, 50001, std::nullopt},
      {"a port nobody holds", Transport::kUdp, 50009, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(FindPortHolder(c.transport, c.port, proc.Root(), 1), c.want);
  }
  // The asking process is never its own answer.
  EXPECT_EQ(FindPortHolder(Transport::kUdp, 50001, proc.Root(), 20), std::nullopt);
}

// A sandboxed service's descriptors cannot be read by another process of its
// user: a kestrel running as the socket's owner is then taken for the
// holder; any other unreadable process is never guessed at.
TEST(PortHolderTest, AnUnreadableKestrelOfTheSocketsOwnerHoldsIt) {
  const uid_t me = ::getuid();
  FakeProc proc;
  proc.Socket("udp", "00000000:C351", "07", me, 1001);
  proc.Socket("udp", "00000000:C352", "07", me + 1, 1002);
  proc.Process(10, "systemd", {}, /*readable=*/false);
  proc.Process(40, "kestrel", {}, /*readable=*/false);
  EXPECT_EQ(FindPortHolder(Transport::kUdp, 50001, proc.Root(), 1), (PortHolder{40, "kestrel"}));
  EXPECT_EQ(FindPortHolder(Transport::kUdp, 50002, proc.Root(), 1), std::nullopt) << "another user's socket";

  // A readable holder wins over the guess.
  proc.Process(50, "socat", {1001});
  EXPECT_EQ(FindPortHolder(Transport::kUdp, 50001, proc.Root(), 1), (PortHolder{50, "socat"}));
}

}  // namespace
}  // namespace kestrel::app
