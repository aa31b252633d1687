// The layers of a configuration load, merged into one key tree. Used by the
// loader templates in config/loader.h; the pieces are exposed for tests.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/tree.h"
#include "errors/error.h"

namespace kestrel::config {

// Maps an environment variable's exact name to a dotted configuration key.
using EnvMapping = std::map<std::string, std::string>;

// Where configuration files are read from. The default is the operating
// system's file system; tests give an in-memory one. Implementations must
// allow ReadFile from the thread that loads the configuration.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The whole content of the file at `path`, or an error naming the path.
  virtual Result<std::string> ReadFile(const std::string& path) const = 0;
};

// Lexically normalises a file path: repeated separators collapse, "." goes,
// ".." removes the element before it (and stays at the start of a relative
// path, vanishes at the root), a trailing separator goes; "" becomes ".".
std::string CleanPath(std::string_view path);

// The largest configuration file read: far more than any configuration of
// the service needs, small enough to parse in moments.
inline constexpr std::size_t kMaxFileSize = std::size_t{1} << 20;

// Reads a whole file from the operating system's file system. Anything but a
// regular file, and a file larger than kMaxFileSize, is refused unread.
Result<std::string> ReadOsFile(const std::string& path);

// The process environment as "NAME=value" entries.
std::vector<std::string> ProcessEnvironment();

// Builds the merged key tree from the file layers (in order; the operating
// system's file system with normalised paths when `filesystem` is null), the
// environment layer for `prefix` and, when given, the custom mapping layer.
// Fails only when files were named, none could be loaded, and so the joined
// file errors (one per line) are returned.
Result<Node> BuildTree(std::string_view prefix, const FileSystem* filesystem,
                       std::span<const std::string> configFilePaths,
                       const std::optional<EnvMapping>& customEnvToConfigMapping,
                       std::span<const std::string> environment);

}  // namespace kestrel::config
