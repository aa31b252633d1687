// kestrel-decode: prints the DeviceStatus document that kestrel would make of
// one NVR frame, as indented JSON. The frame goes through kestrel's own frame
// handlers, so what is printed is what kestrel would send, stamped now.
#include <fmt/format.h>
#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "service/nvr/diag.h"
#include "service/nvr/swv.h"
#include "service/status/json.h"
#include "tools/common/cli.h"
#include "tools/common/hex.h"

namespace {

using namespace kestrel;
using namespace kestrel::tools;

constexpr const char* kProgram = "kestrel-decode";

constexpr std::string_view kHelp = R"(Usage: kestrel-decode [OPTION]... [FILE]
Prints the DeviceStatus document that kestrel would send for one NVR frame,
as indented JSON. The frame is read from FILE, or from standard input when
FILE is absent or '-'.

  --hex             the input is hex text (as written by kestrel-nvr --dump),
                    not raw bytes
  --kind KIND       diag, swv, or auto (default): auto takes a 32-byte frame
                    as DIAG and a 256-byte frame as SWV
  --rsu NUMBER      rolling-stock number for the header (default: the
                    variable KAVO_RSU_NR, else empty)
  --compact         print the compact JSON exactly as kestrel sends it
  -h, --help        print this help and exit

Exit status 0 when a document was printed, 1 when the input cannot be read or
kestrel would drop the frame, 2 on bad usage.

Example:
  kestrel-nvr --dump diag --mode Alarm | kestrel-decode --hex
)";

// The defaults stand for a call without arguments: raw bytes from standard input, with the kind
// found from the size.
struct Options {
  std::string input = "-";
  bool hex = false;
  std::string kind = "auto";
  std::string rsu;
  bool compact = false;
};

Options parseOptions(int argc, char** argv) {
  // Ids start at 256 to stay clear of the character codes that getopt_long returns itself, such as
  // 'h', ':' and '?'.
  enum : int { kHex = 256, kKind, kRsu, kCompact };
  static const option longOptions[] = {
      {"hex", no_argument, nullptr, kHex},
      {"kind", required_argument, nullptr, kKind},
      {"rsu", required_argument, nullptr, kRsu},
      {"compact", no_argument, nullptr, kCompact},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  Options o;
  // Read before the command line, so that --rsu overrides the variable. The test matters because
  // getenv gives null when it is unset, and a string cannot be built from null.
  if (const char* rsu = std::getenv("KAVO_RSU_NR")) o.rsu = rsu;
  const int firstArgument = ParseCommandLine(argc, argv, kProgram, longOptions, kHelp, [&](int c, const std::string& value) {
    switch (c) {
      case kHex: o.hex = true; break;
      case kKind:
        o.kind = value;
        // Checked here because main treats each kind other than "diag" as SWV once "auto" is
        // resolved.
        if (o.kind != "diag" && o.kind != "swv" && o.kind != "auto") {
          UsageError(kProgram, fmt::format("--kind wants diag, swv or auto, not {:?}", o.kind));
        }
        break;
      case kRsu: o.rsu = value; break;
      case kCompact: o.compact = true; break;
    }
  });
  if (argc - firstArgument > 1) UsageError(kProgram, "give at most one input file");
  if (firstArgument < argc) o.input = argv[firstArgument];
  return o;
}

// For failures of the input or the frame, which exit with 1; mistakes on the command line go
// through UsageError and exit with 2.
[[noreturn]] void Fail(std::string_view message) {
  fmt::print(stderr, "{}: {}\n", kProgram, message);
  std::exit(kExitFailure);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseOptions(argc, argv);

  // Caps the input at 1 MiB (1,048,576 bytes), ample even for hex text: a 256-byte frame takes 768
  // characters as FormatHex writes it.
  auto input = ReadInput(o.input, 1 << 20);
  if (!input) Fail(input.error().Text());
  std::vector<std::uint8_t> frame;
  if (o.hex) {
    auto parsed = ParseHex(*input);
    // ParseHex knows only line numbers, so the name of the source is added here.
    if (!parsed) Fail(fmt::format("{}: {}", o.input == "-" ? "standard input" : o.input, parsed.error().Text()));
    frame = std::move(*parsed);
  } else {
    frame.assign(input->begin(), input->end());
  }

  std::string kind = o.kind;
  // Only auto looks at the size. With an explicit kind a frame of another length still reaches the
  // handler, whose own error then tells why it is refused.
  if (kind == "auto") {
    if (frame.size() == nvr::kDiagMessageSize) kind = "diag";
    else if (frame.size() == nvr::kSwvFrameSize) kind = "swv";
    else {
      Fail(fmt::format("a frame of {} bytes is neither DIAG ({} bytes) nor SWV ({} bytes); kestrel would drop it",
                       frame.size(), nvr::kDiagMessageSize, nvr::kSwvFrameSize));
    }
  }

  // kestrel's handlers, writing to a queue of our own instead of the sender.
  status::StatusQueue queue(1);
  kestrel::Error err;
  if (kind == "diag") {
    // The handler lives for this one call and gets the queue in which the document is looked for
    // below.
    err = nvr::DiagHandler(queue, o.rsu).Handle(frame);
  } else {
    err = nvr::SwvHandler(queue, o.rsu).Handle(frame);
  }
  auto doc = queue.Take();
  // Both are tested: the document is dereferenced below, so a handler that reports no error but
  // leaves none must end here too.
  if (err || !doc) {
    Fail(fmt::format("kestrel would drop this {}-byte {} frame: {}", frame.size(), kind == "diag" ? "DIAG" : "SWV",
                     err ? err.Text() : "no document"));
  }

  const std::string json = status::ToJson(*doc);
  if (o.compact) {
    // Prints the text of ToJson without parsing it, so only the final newline is added.
    fmt::print("{}\n", json);
  } else {
    // Reparsed only to indent it; ordered_json keeps kestrel's key order.
    try {
      fmt::print("{}\n", nlohmann::ordered_json::parse(json).dump(2));
    } catch (const nlohmann::json::exception& e) {
      // Covers both steps above, as parse and dump each report trouble by throwing.
      Fail(fmt::format("cannot indent the document: {}", e.what()));
    }
  }
  return 0;
}
