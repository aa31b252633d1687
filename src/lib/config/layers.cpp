/*
 * Builds the key tree for one configuration load. BuildTree reads and parses the files in list
 * order, merging each tree over the earlier ones, then sets the prefixed environment variables and
 * last the custom-mapped ones, so a later layer wins. Files come from the given FileSystem or,
 * when it is null, through CleanPath and ReadOsFile. A file that fails leaves the tree untouched,
 * because merging starts only after a successful parse.
 */
#include "config/layers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "config/convert.h"
#include "posix/unique_fd.h"

extern char** environ;

namespace kestrel::config {
namespace {

// "SERVICE__PORT" -> "service.port"; a single "_" stays.
std::string envNameToKey(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Pairs are taken from the left, so "A___B" becomes "a._b": two underscores make the dot and
    // the third stays. The bound on i + 1 keeps a single final underscore.
    if (name[i] == '_' && i + 1 < name.size() && name[i + 1] == '_') {
      key += '.';
      ++i;
    } else {
      key += AsciiLower(name[i]);
    }
  }
  return key;
}

void appendLine(std::string& lines, std::string_view line) {
  if (!lines.empty()) lines += '\n';
  lines += line;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only a real element can be removed. In the relative "../.." both stay, as the second finds
      // ".." at the back; the rooted "/a/../../b" drops "a", then has nothing left to remove, and
      // gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // A relative path whose elements all cancel, such as "a/..", leaves nothing to join; a rooted
  // one still holds its "/".
  return out.empty() ? "." : out;
}

Result<std::string> ReadOsFile(const std::string& path) {
  // Only a regular file of bounded size is read: a FIFO would block the open
  // until a writer comes, a device such as /dev/zero never ends, and a huge
  // file costs the parser far more memory and time than its size. The path
  // is checked before anything is opened; O_NONBLOCK keeps an open that
  // races with a swap of the path from blocking, and the opened file is
  // checked again.
  const auto notRegular = [&] { return std::unexpected(Error::New("read " + path + ": not a regular file")); };
  const auto tooLarge = [&] { return std::unexpected(Error::New("read " + path + ": larger than 1 MiB")); };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(Error::FromErrno("open " + path));
  if (!S_ISREG(st.st_mode)) return notRegular();
  if (st.st_size > static_cast<off_t>(kMaxFileSize)) return tooLarge();

  const posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(Error::FromErrno("open " + path));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::FromErrno("stat " + path));
  if (!S_ISREG(st.st_mode)) return notRegular();

  std::string content;
  // The file may have grown since the size check, so the reservation is capped. It is only a hint:
  // the loop reads until end of file.
  content.reserve(static_cast<std::size_t>(std::min<off_t>(st.st_size, kMaxFileSize)));
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::FromErrno("read " + path));
    if (n == 0) return content;
    // A file that grew past the limit since the check is refused too.
    if (content.size() + static_cast<std::size_t>(n) > kMaxFileSize) return tooLarge();
    content.append(buf, static_cast<std::size_t>(n));
  }
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

Result<Node> BuildTree(std::string_view prefix, const FileSystem* filesystem,
                       std::span<const std::string> configFilePaths,
                       const std::optional<EnvMapping>& customEnvToConfigMapping,
                       std::span<const std::string> environment) {
  Node tree = Node::Map();

  std::string fileErrors;
  bool loaded = false;
  for (const std::string& path : configFilePaths) {
    const std::string name = filesystem != nullptr ? path : CleanPath(path);
    Result<std::string> content = filesystem != nullptr ? filesystem->ReadFile(name) : ReadOsFile(name);
    if (!content) {
      appendLine(fileErrors, content.error().Text());
      continue;
    }
    Result<Node> parsed = ParseYaml(*content, name);
    if (!parsed) {
      appendLine(fileErrors, parsed.error().Text());
      continue;
    }
    Merge(tree, std::move(*parsed));
    loaded = true;
  }
  // If one file is missing and another loads, the missing one's error is dropped. With no files
  // named, fileErrors is empty and the environment alone fills the tree.
  if (!loaded && !fileErrors.empty()) return std::unexpected(Error::New(std::move(fileErrors)));

  // Split once: both environment layers walk the same entries.
  std::vector<std::pair<std::string_view, std::string_view>> variables;
  variables.reserve(environment.size());
  for (const std::string& entry : environment) {
    // Only the first '=' splits, so "A=b=c" gives the value "b=c". The views point into
    // `environment`, which outlives them.
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    variables.emplace_back(std::string_view(entry).substr(0, eq), std::string_view(entry).substr(eq + 1));
  }

  // Prefix "kestrel" becomes "KESTREL__", so "KESTREL__SERVICE__PORT" sets "service.port". An
  // empty prefix matches every variable, and each one with a non-empty name becomes a key.
  std::string envPrefix;
  if (!prefix.empty()) {
    for (char c : prefix) envPrefix += AsciiUpper(c);
    envPrefix += "__";
  }
  for (const auto& [name, value] : variables) {
    if (!name.starts_with(envPrefix)) continue;
    const std::string key = envNameToKey(name.substr(envPrefix.size()));
    if (key.empty()) continue;
    // A text replaces whatever stands at the key, even a mapping, so with both "X__A" and
    // "X__A__B" set the result depends on their order in the environment.
    SetPath(tree, key, Node::Text(std::string(value)));
  }

  if (customEnvToConfigMapping) {
    for (const auto& [name, value] : variables) {
      const auto it = customEnvToConfigMapping->find(std::string(name));
      if (it == customEnvToConfigMapping->end() || it->second.empty()) continue;
      SetPath(tree, it->second, Node::Text(std::string(value)));
    }
  }
  return tree;
}

}  // namespace kestrel::config
