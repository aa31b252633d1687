// kestrel-nvr: stands in for the train's CCTV recorder. It sends DIAG and SWV
// frames over UDP, built from field values on the command line or read from
// hex files, once or at a steady rate, and can fall silent while it keeps
// running so that kestrel's time-out path can be watched.
#include <fmt/format.h>
#include <getopt.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/common/cli.h"
#include "tools/common/frames.h"
#include "tools/common/hex.h"

namespace {

using namespace kestrel;
using namespace kestrel::tools;

constexpr const char* kProgram = "kestrel-nvr";
// The largest UDP payload over IPv4: 65535 bytes less 20 for the IP header and 8 for the UDP
// header.
constexpr std::size_t kMaxDatagram = 65507;

constexpr std::string_view kHelp = R"(Usage: kestrel-nvr [OPTION]...
Stands in for the train's CCTV recorder (NVR): sends DIAG and SWV frames as
UDP datagrams to kestrel's ports.

Destination:
  --host ADDRESS          where to send (default 127.0.0.1)
  --diag-port PORT        send DIAG frames (32 bytes) to this port
  --swv-port PORT         send SWV frames (256 bytes) to this port
                          (at least one of the two, unless --dump is given)

DIAG frame contents. Without options the frame describes a healthy
recorder: mode Normal, both temperatures Ok, storage unit present.
  --zero                  start from an all-zero frame instead
  --life-sign N           life sign of the first frame, 0 to 255 (default 0);
                          it counts up by one with every frame, as the
                          recorder's does
  --rec-on-hd N           the IProtectRecOnHD byte, 0 to 255 (default 0)
  --mode MODE             system mode, exactly one of Normal, Alarm, Startup,
                          Download, Faulty, Test, Maintenance
  --flag NAME[=0|1]       set (or with =0 clear) a flag, named as kestrel
                          names its property, with or without ETH_CCTV_, e.g.
                          DIAG_DVR_IBatteryLow, FTempSensStor_TooHot,
                          DIAG_CAM_ABv5_Cam1_Fault; may be repeated
  --list-flags            print the names of all 140 flags and exit
  --diag-hex FILE         send the frame read from FILE (hex text, '-' for
                          standard input) instead; any length, so that
                          malformed frames can be sent too

SWV frame contents (all versions 0.0.0.0 and 0.0 unless set):
  --version NAME=VERSION  set one version field: DVRSysSwV, DVRSysCfgV
                          (V.X.Y.Z), DVRIHwV (X.Y), or a camera field such as
                          CamFrontalSwV_mBvk1, Cam3SwV_ABv34; may be repeated
  --cameras V.X.Y.Z       set all 38 camera versions
  --swv-hex FILE          send the frame read from FILE instead

Timing:
  --rate N                rounds per second (may be fractional); a round sends
                          one frame to each given port. Without --rate one
                          round is sent, or one per second with --count or
                          --silent-after
  --count N               stop after N rounds and exit
  --silent-after N        stop sending after N rounds but keep running until
                          interrupted, as a recorder that dies would
  --verbose               print a line for every frame sent

Other:
  --dump diag|swv         write that frame as hex text to standard output and
                          exit (feed it to kestrel-decode --hex)
  -h, --help              print this help and exit

SIGINT or SIGTERM ends the program with status 0. Exit status 1 when a frame
file cannot be read or the destination cannot be resolved, 2 on bad usage.

Examples:
  kestrel-nvr --diag-port 50001 --swv-port 50002 --rate 1
  kestrel-nvr --diag-port 50001 --mode Alarm --flag DIAG_DVR_IBatteryLow
  kestrel-nvr --diag-port 50001 --rate 1 --silent-after 5
)";

// What the command line asks for. The optional members tell "not given" from a value, which the
// defaults for rate and rounds depend on. A frame in diagHex or swvHex takes precedence over the
// one built from diag or swv.
struct Options {
  std::string host = "127.0.0.1";
  std::optional<std::uint16_t> diagPort;
  std::optional<std::uint16_t> swvPort;
  nvr::DiagMessage diag;
  nvr::NvrSwvMessage swv;
  std::optional<std::vector<std::uint8_t>> diagHex;
  std::optional<std::vector<std::uint8_t>> swvHex;
  std::optional<double> rate;
  std::optional<std::int64_t> count;
  std::optional<std::int64_t> silentAfter;
  std::optional<std::string> dump;
  bool verbose = false;
};

// The starting frame unless --zero is given. The names must match entries of DiagFlagNames, as
// SetDiagFlag leaves the message unchanged for any other.
nvr::DiagMessage healthyRecorder() {
  nvr::DiagMessage m;
  for (const char* flag : {"IGenSystemMod_Normal", "FTempSensorDVR_Ok", "FTempSensStor_Ok", "DIAG_DVR_IStorUPresent"}) {
    SetDiagFlag(m, flag, true);
  }
  return m;
}

// Ends the process with status 1 on failure, so the caller gets a usable frame or does not
// continue. The length is not compared with a real frame's; even a file without digits is accepted
// and gives an empty datagram.
std::vector<std::uint8_t> readHexFrame(const std::string& path) {
  auto text = ReadInput(path, 1 << 20);
  if (!text) {
    fmt::print(stderr, "{}: {}\n", kProgram, text.error().Text());
    std::exit(kExitFailure);
  }
  auto bytes = ParseHex(*text);
  if (!bytes) {
    fmt::print(stderr, "{}: {}: {}\n", kProgram, path, bytes.error().Text());
    std::exit(kExitFailure);
  }
  // Checked up front, since a larger frame could not be sent in any round.
  if (bytes->size() > kMaxDatagram) {
    fmt::print(stderr, "{}: {}: {} bytes do not fit in one UDP datagram\n", kProgram, path, bytes->size());
    std::exit(kExitFailure);
  }
  return std::move(*bytes);
}

// The setters in frames.cpp report a bad name or value as an Error; here that is a mistake on the
// command line, so it exits with 2.
void checkError(const kestrel::Error& err) {
  if (err) UsageError(kProgram, err.Text());
}

// Works in two passes. The walk over the command line stores plain options at once but only
// collects those that edit a frame; the second pass applies these to the starting frame. The
// defaults that depend on several options are settled last, when all of them are known.
Options parseOptions(int argc, char** argv) {
  enum : int {
    kHost = 256, kDiagPort, kSwvPort, kZero, kLifeSign, kRecOnHd, kMode, kFlag, kListFlags, kDiagHex,
    kVersion, kCameras, kSwvHex, kRate, kCount, kSilentAfter, kVerbose, kDump,
  };
  static const option longOptions[] = {
      {"host", required_argument, nullptr, kHost},
      {"diag-port", required_argument, nullptr, kDiagPort},
      {"swv-port", required_argument, nullptr, kSwvPort},
      {"zero", no_argument, nullptr, kZero},
      {"life-sign", required_argument, nullptr, kLifeSign},
      {"rec-on-hd", required_argument, nullptr, kRecOnHd},
      {"mode", required_argument, nullptr, kMode},
      {"flag", required_argument, nullptr, kFlag},
      {"list-flags", no_argument, nullptr, kListFlags},
      {"diag-hex", required_argument, nullptr, kDiagHex},
      {"version", required_argument, nullptr, kVersion},
      {"cameras", required_argument, nullptr, kCameras},
      {"swv-hex", required_argument, nullptr, kSwvHex},
      {"rate", required_argument, nullptr, kRate},
      {"count", required_argument, nullptr, kCount},
      {"silent-after", required_argument, nullptr, kSilentAfter},
      {"verbose", no_argument, nullptr, kVerbose},
      {"dump", required_argument, nullptr, kDump},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  Options o;
  // Field options apply in the order given, on top of the starting frame;
  // --zero chooses that starting frame wherever it stands.
  struct FieldOption {
    int id;
    std::string value;
  };
  // Values kept here are checked only after the walk, so "--mode Foo --help" prints the help and
  // exits with 0.
  std::vector<FieldOption> fields;
  bool zero = false;
  const int firstArgument = ParseCommandLine(argc, argv, kProgram, longOptions, kHelp, [&](int c, const std::string& arg) {
    switch (c) {
      case kHost: o.host = arg; break;
      case kDiagPort: o.diagPort = PortArgument(kProgram, "--diag-port", arg); break;
      case kSwvPort: o.swvPort = PortArgument(kProgram, "--swv-port", arg); break;
      case kZero: zero = true; break;
      case kLifeSign:
      case kRecOnHd:
      case kMode:
      case kFlag:
      case kVersion:
      case kCameras: fields.push_back({c, arg}); break;
      case kListFlags:
        for (const std::string& name : DiagFlagNames()) fmt::print("{}\n", name);
        // Exits as soon as the option is met; whatever follows it is not looked at.
        std::exit(0);
      case kDiagHex: o.diagHex = readHexFrame(arg); break;
      case kSwvHex: o.swvHex = readHexFrame(arg); break;
      case kRate:
        // The upper limit of 1000 keeps the time between rounds at 1 ms or more.
        o.rate = ParsePositive(arg, 1000);
        if (!o.rate) UsageError(kProgram, fmt::format("--rate wants a number above 0 and at most 1000, not {:?}", arg));
        break;
      case kCount:
      case kSilentAfter: {
        // Zero is refused, so at least one round is sent in each run that sends.
        auto n = ParseInteger(arg, 1, INT64_MAX);
        if (!n) UsageError(kProgram, fmt::format("--{} wants a whole number of at least 1, not {:?}",
                                                 c == kCount ? "count" : "silent-after", arg));
        (c == kCount ? o.count : o.silentAfter) = n;
        break;
      }
      case kVerbose: o.verbose = true; break;
      case kDump:
        if (arg != "diag" && arg != "swv") UsageError(kProgram, fmt::format("--dump wants diag or swv, not {:?}", arg));
        o.dump = arg;
        break;
    }
  });
  if (firstArgument < argc) UsageError(kProgram, fmt::format("unexpected argument {:?}", argv[firstArgument]));

  // Chosen after the walk and before any field option is applied; otherwise a --zero given last
  // would wipe out earlier flags.
  o.diag = zero ? nvr::DiagMessage{} : healthyRecorder();
  for (const FieldOption& f : fields) {
    switch (f.id) {
      case kLifeSign:
      case kRecOnHd: {
        auto n = ParseInteger(f.value, 0, 255);
        if (!n) UsageError(kProgram, fmt::format("--{} wants a number 0 to 255, not {:?}",
                                                 f.id == kLifeSign ? "life-sign" : "rec-on-hd", f.value));
        (f.id == kLifeSign ? o.diag.SystemLifeSign : o.diag.IProtectRecOnHD) = static_cast<std::uint8_t>(*n);
        break;
      }
      // Replaces the mode of the starting frame. By contrast, "--flag IGenSystemMod_Alarm" on the
      // healthy frame leaves Normal set beside Alarm, which allows frames with two modes.
      case kMode: checkError(SetSystemMode(o.diag, f.value)); break;
      case kFlag: {
        const auto eq = f.value.find('=');
        // Without '=' find gives npos, and substr then takes the whole text, so
        // "DIAG_DVR_IBatteryLow" means state 1. With "=0" the name ends before the sign and the
        // bit is cleared; an empty state, as in "NAME=", is refused below.
        const std::string name = f.value.substr(0, eq);
        const std::string state = eq == std::string::npos ? "1" : f.value.substr(eq + 1);
        if (state != "0" && state != "1") UsageError(kProgram, fmt::format("--flag {}: the state must be 0 or 1", f.value));
        checkError(SetDiagFlag(o.diag, name, state == "1"));
        break;
      }
      case kVersion: {
        const auto eq = f.value.find('=');
        if (eq == std::string::npos) UsageError(kProgram, fmt::format("--version wants NAME=VERSION, not {:?}", f.value));
        // SetSwvVersion judges both halves, so an unknown field and a malformed version end the
        // same way, through checkError.
        checkError(SetSwvVersion(o.swv, f.value.substr(0, eq), f.value.substr(eq + 1)));
        break;
      }
      case kCameras:
        // Starts at 3 to skip the recorder's own fields. As options apply in order, a later
        // --version can change one camera again, while an earlier one for a camera is overwritten.
        for (std::size_t i = 3; i < SwvFieldNames().size(); ++i) {
          checkError(SetSwvVersion(o.swv, SwvFieldNames()[i], f.value));
        }
        break;
    }
  }
  // A dump goes to standard output and needs no port.
  if (!o.dump && !o.diagPort && !o.swvPort) UsageError(kProgram, "give --diag-port, --swv-port or both");
  // Several rounds need a pace, so they get one per second. Without a rate from here on, exactly
  // one round is sent: --count is then absent or 1, and --silent-after absent.
  if (!o.rate && ((o.count && *o.count > 1) || o.silentAfter)) o.rate = 1;
  return o;
}

// A resolved UDP destination.
struct Destination {
  std::string name;  // "DIAG" or "SWV"
  std::string address;  // host:port, for messages
  // Large enough for an IPv4 or an IPv6 address; addrLen holds the length really used, which
  // sendto needs.
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
};

// Takes the first address that getaddrinfo offers, of either family, and does not try the others.
// It prints the reason for a failure itself, so the caller only has to exit.
std::optional<Destination> resolve(const std::string& name, const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // The port is passed as digits, so no service name has to be looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    fmt::print(stderr, "{}: cannot resolve {}: {}\n", kProgram, host, gai_strerror(rc));
    return std::nullopt;
  }
  Destination d;
  d.name = name;
  d.address = fmt::format("{}:{}", host, port);
  // Copied out because freeaddrinfo below releases the list that ai_addr points into.
  std::memcpy(&d.addr, res->ai_addr, res->ai_addrlen);
  d.addrLen = res->ai_addrlen;
  freeaddrinfo(res);
  return d;
}

// A failure is printed and the run goes on, so a passing network error does not stop the later
// rounds. A datagram goes out whole or not at all, so there is no remainder to send.
void sendFrame(int fd, const Destination& d, std::span<const std::uint8_t> frame) {
  if (sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&d.addr), d.addrLen) < 0) {
    fmt::print(stderr, "{}: sending {} to {}: {}\n", kProgram, d.name, d.address, std::strerror(errno));
  }
}

// Only a note: the frame is still sent, since sending malformed frames is a use of --diag-hex and
// --swv-hex.
void noteOddSize(const char* kind, const std::vector<std::uint8_t>& frame, std::size_t expected) {
  if (frame.size() != expected) {
    fmt::print(stderr, "{}: note: the {} frame has {} bytes; kestrel drops {} frames that are not {} bytes\n",
               kProgram, kind, frame.size(), kind, expected);
  }
}

}  // namespace

// Goes from options to a dump or, failing that, to destinations, one socket and the sending loop.
// Each round is timed from a common start, and waiting for the next one is also where a stop
// signal is noticed.
int main(int argc, char** argv) {
  Options o = parseOptions(argc, argv);

  if (o.dump) {
    if (*o.dump == "diag") {
      // The heading starts with '#', so ParseHex skips it when the dump is fed back in. The
      // encoded temporary lives until the print statement ends, so the span over it stays valid.
      fmt::print("# DIAG frame\n{}", FormatHex(o.diagHex ? std::span<const std::uint8_t>(*o.diagHex)
                                                          : std::span<const std::uint8_t>(EncodeDiagMessage(o.diag))));
    } else {
      fmt::print("# SWV frame\n{}", FormatHex(o.swvHex ? std::span<const std::uint8_t>(*o.swvHex)
                                                        : std::span<const std::uint8_t>(EncodeSwvMessage(o.swv))));
    }
    return 0;
  }

  // From here on a stop signal stays pending until WaitForStopSignal takes it, so it cannot cut a
  // round short.
  BlockStopSignals();
  std::optional<Destination> diagTo, swvTo;
  if (o.diagPort && !(diagTo = resolve("DIAG", o.host, *o.diagPort))) return kExitFailure;
  if (o.swvPort && !(swvTo = resolve("SWV", o.host, *o.swvPort))) return kExitFailure;
  // One of the two is set: parseOptions insists on a port unless there is a dump, and a dump has
  // returned by now.
  const int family = (diagTo ? diagTo : swvTo)->addr.ss_family;
  // One socket serves both destinations and has a single family, so an IPv4 and an IPv6 address
  // cannot be mixed.
  if ((diagTo && diagTo->addr.ss_family != family) || (swvTo && swvTo->addr.ss_family != family)) {
    fmt::print(stderr, "{}: {} resolves to different address families\n", kProgram, o.host);
    return kExitFailure;
  }
  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fmt::print(stderr, "{}: cannot open a UDP socket: {}\n", kProgram, std::strerror(errno));
    return kExitFailure;
  }
  if (o.diagHex) noteOddSize("DIAG", *o.diagHex, nvr::kDiagMessageSize);
  if (o.swvHex) noteOddSize("SWV", *o.swvHex, nvr::kSwvFrameSize);

  const std::string targets = fmt::format("{}{}{}", diagTo ? "DIAG to " + diagTo->address : "",
                                          diagTo && swvTo ? " and " : "", swvTo ? "SWV to " + swvTo->address : "");
  if (o.rate) {
    fmt::print("{}: sending {} at {} round(s) a second\n", kProgram, targets, *o.rate);
  }
  // Standard output is buffered in blocks when it is not a terminal; without this the line could
  // stay unseen while the program waits.
  std::fflush(stdout);

  // Rounds to send: --count and --silent-after both end the sending, the
  // latter without ending the program.
  std::int64_t rounds = o.rate ? INT64_MAX : 1;
  if (o.count) rounds = *o.count;
  // The smaller limit wins. "--count 10 --silent-after 3" sends 3 rounds and then stays; "--count
  // 3 --silent-after 10" sends 3 and exits.
  if (o.silentAfter && *o.silentAfter < rounds) rounds = *o.silentAfter;
  // With equal limits --count wins and the program exits.
  const bool stayAfterwards = o.silentAfter.has_value() && (!o.count || *o.silentAfter < *o.count);

  using Clock = std::chrono::steady_clock;
  // A rate of 4 gives 250 ms. The zero period is used only when there is a single round, which
  // waits for nothing.
  const auto period = o.rate ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / *o.rate))
                             : Clock::duration::zero();
  const auto start = Clock::now();
  // Kept apart because the loop overwrites the field in o.diag.
  const std::uint8_t firstLifeSign = o.diag.SystemLifeSign;
  bool interrupted = false;
  for (std::int64_t round = 0; round < rounds && !interrupted; ++round) {
    // Waits until a moment counted from the start, not for a full period after the last round, so
    // the time spent sending does not add up. At 250 ms, round 3 is due at 750 ms; at 600 ms the
    // wait is 150 ms. A round that is already late goes out without a wait.
    if (round > 0) interrupted = WaitForStopSignal(start + round * period - Clock::now());
    if (interrupted) break;
    if (diagTo) {
      // The cast wraps modulo 256: starting at 250, round 5 sends 255 and round 6 sends 0.
      o.diag.SystemLifeSign = static_cast<std::uint8_t>(firstLifeSign + round);
      const DiagFrame encoded = EncodeDiagMessage(o.diag);
      // A frame from a file goes out byte for byte each time; the life sign counted above does not
      // reach it.
      sendFrame(fd, *diagTo, o.diagHex ? std::span<const std::uint8_t>(*o.diagHex) : std::span<const std::uint8_t>(encoded));
      if (o.verbose) {
        fmt::print("DIAG #{} ({}) -> {}\n", round + 1,
                   o.diagHex ? "from file" : fmt::format("life sign {}", o.diag.SystemLifeSign), diagTo->address);
      }
    }
    if (swvTo) {
      const SwvFrame encoded = EncodeSwvMessage(o.swv);
      // The versions do not change while sending, so each round repeats the same SWV frame.
      sendFrame(fd, *swvTo, o.swvHex ? std::span<const std::uint8_t>(*o.swvHex) : std::span<const std::uint8_t>(encoded));
      if (o.verbose) fmt::print("SWV #{} -> {}\n", round + 1, swvTo->address);
    }
    // Once per round, so that the --verbose lines show up as the frames go out.
    std::fflush(stdout);
  }
  // Skipped after an interruption: that signal has been taken already, and waiting here would call
  // for a second one.
  if (stayAfterwards && !interrupted) {
    fmt::print("{}: fell silent after {} round(s); Ctrl-C ends\n", kProgram, rounds);
    std::fflush(stdout);
    // Without a time limit; the socket stays open but nothing more is sent.
    WaitForStopSignal(std::nullopt);
  }
  close(fd);
  return 0;
}
