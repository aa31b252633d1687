/*
 * Turns command-line text into checked values and waits for stop signals. PortArgument builds on
 * ParseInteger, and both it and ParseCommandLine leave through UsageError, so their callers need
 * no error path; ParseInteger, ParsePositive and ReadInput hand a failure back instead.
 * BlockStopSignals and WaitForStopSignal work as a pair on the same signal set: the first keeps
 * the signals pending, the second takes one off.
 */
#include "tools/common/cli.h"

#include <fmt/format.h>
#include <getopt.h>
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

#include "async/worker.h"

namespace kestrel::tools {

void UsageError(std::string_view program, std::string_view message) {
  fmt::print(stderr, "{}: {}\nTry '{} --help' for more information.\n", program, message, program);
  std::exit(kExitUsage);
}

int ParseCommandLine(int argc, char** argv, std::string_view program, const option* longOptions,
                     std::string_view help, const std::function<void(int id, const std::string& value)>& onOption) {
  // Silences getopt's own messages. The leading ':' in the option string below makes a missing
  // value come back as ':' instead of '?', so that the two cases get different messages.
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":h", longOptions, nullptr)) != -1) {
    if (c == 'h') {
      fmt::print("{}", help);
      std::exit(0);
    }
    if (c == ':') UsageError(program, fmt::format("option {} wants a value", argv[optind - 1]));
    if (c == '?') UsageError(program, fmt::format("unknown option {}", argv[optind - 1]));
    onOption(c, optarg ? optarg : "");
  }
  return optind;
}

std::optional<std::int64_t> ParseInteger(std::string_view text, std::int64_t min, std::int64_t max) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars skips no white space and stops at the first character it cannot use, so "12x" fails
  // the end test; a number beyond 64 bits fails through ec.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (value < min || value > max) return std::nullopt;
  return value;
}

std::optional<double> ParsePositive(std::string_view text, double max) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  // Written as a negation so that NaN, which from_chars reads from "nan", fails the comparisons
  // and is refused.
  if (!(value > 0 && value <= max)) return std::nullopt;
  return value;
}

std::uint16_t PortArgument(std::string_view program, std::string_view option, std::string_view text,
                           bool allowZero) {
  auto port = ParseInteger(text, allowZero ? 0 : 1, 65535);
  if (!port) {
    UsageError(program, fmt::format("{} wants a port number {} to 65535, not {:?}", option, allowZero ? 0 : 1, text));
  }
  return static_cast<std::uint16_t>(*port);
}

kestrel::Result<std::string> ReadInput(const std::string& path, std::size_t maxBytes) {
  std::ifstream file;
  std::istream* in = &std::cin;
  if (path != "-") {
    file.open(path, std::ios::binary);
    if (!file) return std::unexpected(kestrel::Error::FromErrno(fmt::format("cannot open {}", path)));
    in = &file;
  }
  std::string data;
  char buf[4096];
  // A short last read fails yet still delivers bytes, hence the gcount test: 5000 bytes arrive as
  // 4096, then 904 from a failed read, then 0, which ends the loop.
  while (in->read(buf, sizeof buf) || in->gcount() > 0) {
    data.append(buf, static_cast<std::size_t>(in->gcount()));
    if (data.size() > maxBytes) {
      return std::unexpected(kestrel::Error::New(fmt::format("{} holds more than {} bytes", path, maxBytes)));
    }
  }
  if (in->bad()) return std::unexpected(kestrel::Error::New(fmt::format("cannot read {}", path)));
  return data;
}

void BlockStopSignals() {
  const sigset_t set = kestrel::async::TerminationSignals();
  // Blocking comes first, so that a signal arriving once the default action is back stays pending
  // instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
}

bool WaitForStopSignal(std::optional<std::chrono::nanoseconds> timeout) {
  const sigset_t set = kestrel::async::TerminationSignals();
  if (!timeout) {
    int sig = 0;
    return sigwait(&set, &sig) == 0;
  }
  const auto deadline = std::chrono::steady_clock::now() + *timeout;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    if (sigtimedwait(&set, nullptr, &ts) >= 0) return true;
    // EINTR and EAGAIN go round again, and the fixed deadline, not the number of waits, decides
    // when time is up.
    if (errno != EINTR && errno != EAGAIN) return false;
  }
}

}  // namespace kestrel::tools
