// Loads arbitrary YAML text, with KESTREL__ environment variables taken from
// the same input, into the service's configuration record, as the entry does
// (prefix "kestrel", an empty custom mapping).
//
// Input: the YAML file's content up to the last NUL byte; after it, one
// variable per line, "NAME=VALUE", set as "KESTREL__NAME=VALUE" (at most
// kMaxVariables). Without a NUL byte the whole input is YAML and no variable
// is set.
//
// The variables are given to the loader through an `environ` array of the
// harness's own, built per run and replaced by the process's own before the
// run ends: setenv would keep every distinct text it was ever given (glibc
// never frees them), so memory would grow with the run count, and a
// forgotten unsetenv would carry variables into later runs. KESTREL__
// variables inherited by the process are removed once at start, so a run
// depends on its input only.
//
// Checked on every input:
//   - the load never throws; a failure has a text and leaves the record
//     exactly as it was (a record of non-default values is loaded into);
//   - a variable is the last word on its key: when one variable alone names
//     a top-level key (or service.port, logging.stdout_level), a successful
//     load has its value there (texts as given, plain decimal integers as
//     their number), and a value no integer conversion accepts ("z" in it)
//     for an integer key fails the load;
//   - Validate refuses exactly a service port below 1;
//   - for a quarter of the inputs, the same content read from a real file
//     through the operating system's file system gives the same outcome:
//     the same record, or the same error text.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/loader.h"
#include "service/config.h"
#include "check.h"

extern char** environ;

using namespace kestrel;

namespace {

constexpr std::string_view kPrefix = "kestrel";
constexpr std::string_view kEnvPrefix = "KESTREL__";
constexpr std::size_t kMaxVariables = 16;


// A stable text of a whole record, for equality.
struct Dumper {
  std::string& out;

  template <typename F>
  void operator()(std::string_view name, F& field) {
    out += name;
    out += '=';
    Dump(field);
    out += ';';
  }

  template <typename T>
  void Dump(T& value) {
    if constexpr (config::Record<T>) {
      out += '{';
      VisitFields(value, *this);
      out += '}';
    } else if constexpr (config::detail::IsOptional<T>::value) {
      if (!value) {
        out += "none";
      } else {
        out += "some(";
        Dump(*value);
        out += ')';
      }
    } else if constexpr (config::detail::IsVector<T>::value) {
      out += '[';
      for (auto& item : value) {
        Dump(item);
        out += ',';
      }
      out += ']';
    } else if constexpr (std::is_same_v<T, std::string>) {
      out += std::to_string(value.size());
      out += ':';
      out += value;
    } else if constexpr (config::detail::IsDuration<T>::value) {
      out += std::to_string(value.count());
    } else {
      out += std::to_string(value);
    }
  }
};

std::string Dump(service::Config cfg) {
  std::string out;
  Dumper{out}.Dump(cfg);
  return out;
}

// What a load fills in: values no default has, so that a key left alone and
// a record left as it was are told apart from a reset.
service::Config Prior() {
  service::Config cfg;
  cfg.Logging.StdoutLevel = "debug";
  cfg.Logging.StdoutFormatter = "json";
  cfg.Logging.LogFiles.push_back({"/var/log/kestrel.log", "warn", 7});
  cfg.Service.Port = 8081;
  cfg.NvrSwvPort = 20001;
  cfg.NvrDiagPort = 20002;
  cfg.Timeout = 33;
  cfg.HoldDown = 2;
  cfg.Endpoint = "http://127.0.0.1:8090/status";
  return cfg;
}

class MemoryFileSystem : public config::FileSystem {
 public:
  MemoryFileSystem(std::string path, std::string_view content) : path_(std::move(path)), content_(content) {}
  Result<std::string> ReadFile(const std::string& path) const override {
    if (path != path_) return std::unexpected(Error::New("open " + path + ": no such file or directory"));
    return std::string(content_);
  }

 private:
  const std::string path_;
  const std::string_view content_;
};

// A file of the harness's own in a private directory, rewritten per run;
// removed at exit. Its path is already clean, so both file systems name it
// alike in error texts.
struct ScratchFile {
  std::string dir;
  std::string path;

  ScratchFile() {
    char pattern[] = "/tmp/kestrel-config-fuzz.XXXXXX";
    Check(::mkdtemp(pattern) != nullptr);
    dir = pattern;
    path = dir + "/kestrel.yml";
  }
  ~ScratchFile() {
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
  }
  void Write(std::string_view content) const {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Check(fd >= 0);
    while (!content.empty()) {
      const ssize_t n = ::write(fd, content.data(), content.size());
      Check(n > 0);
      content.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
};

ScratchFile& Scratch() {
  static ScratchFile file;
  return file;
}

// The loader's rule: "SERVICE__PORT" is the key "service.port".
std::string KeyOf(std::string_view name) {
  std::string key;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '_' && i + 1 < name.size() && name[i + 1] == '_') {
      key += '.';
      ++i;
    } else {
      key += (name[i] >= 'A' && name[i] <= 'Z') ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    }
  }
  return key;
}

struct Variable {
  std::string entry;  // "KESTREL__NAME=VALUE"
  std::string key;
  std::string value;
};

std::vector<Variable> ParseVariables(std::string_view text) {
  std::vector<Variable> variables;
  while (!text.empty() && variables.size() < kMaxVariables) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    const std::size_t eq = line.find('=');
    const std::string_view name = line.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : line.substr(eq + 1);
    if (name.empty()) continue;
    Variable v;
    v.entry = std::string(kEnvPrefix) + std::string(name) + "=" + std::string(value);
    v.key = KeyOf(name);
    v.value = std::string(value);
    variables.push_back(std::move(v));
  }
  return variables;
}

// The one variable that decides `key`: it names `key` itself and no other
// variable names anything under the key's first part.
const Variable* Decisive(const std::vector<Variable>& variables, std::string_view key) {
  const std::string_view first = key.substr(0, key.find('.'));
  const Variable* found = nullptr;
  int touching = 0;
  for (const Variable& v : variables) {
    if (std::string_view(v.key).substr(0, v.key.find('.')) != first) continue;
    ++touching;
    if (v.key == key) found = &v;
  }
  return touching == 1 ? found : nullptr;
}

// "0" or a decimal number without a leading zero (which would be octal)
// that fits in 18 digits.
std::optional<int64_t> PlainDecimal(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

struct Outcome {
  bool ok = false;
  std::string text;     // the record's dump, or the error
  service::Config cfg;  // as loaded
};

Outcome Load(const config::FileSystem* filesystem, const std::string& path) {
  const service::Config prior = Prior();
  service::Config cfg = prior;
  Error err;
  try {
    err = config::LoadIntoMultiple(cfg, kPrefix, filesystem, {path}, config::EnvMapping{});
  } catch (...) {
    std::abort();  // documented never to throw
  }
  if (err) {
    Check(!err.Text().empty());
    Check(Dump(cfg) == Dump(prior));
    return {false, err.Text(), std::move(cfg)};
  }
  const Error invalid = cfg.Validate();
  Check(static_cast<bool>(invalid) == (cfg.Service.Port < 1));
  std::string text = Dump(cfg);
  return {true, std::move(text), std::move(cfg)};
}

void CheckVariables(const std::vector<Variable>& variables, const Outcome& outcome) {
  struct IntegerKey {
    std::string_view key;
    int64_t service::Config::*field;
  };
  static const IntegerKey kIntegers[] = {{"port_swv", &service::Config::NvrSwvPort},
                                         {"port_diag", &service::Config::NvrDiagPort},
                                         {"timeout_in_seconds", &service::Config::Timeout},
                                         {"hold_down_in_seconds", &service::Config::HoldDown}};
  const bool loaded = outcome.ok;
  const service::Config& cfg = outcome.cfg;
  for (const IntegerKey& k : kIntegers) {
    const Variable* v = Decisive(variables, k.key);
    if (v == nullptr) continue;
    if (v->value.find('z') != std::string::npos) Check(!loaded);
    if (const auto number = PlainDecimal(v->value); number && loaded) Check(cfg.*k.field == *number);
  }
  if (const Variable* v = Decisive(variables, "service.port")) {
    if (v->value.find('z') != std::string::npos) Check(!loaded);
    if (const auto number = PlainDecimal(v->value); number && loaded) Check(cfg.Service.Port == *number);
  }
  if (!loaded) return;
  if (const Variable* v = Decisive(variables, "out_endpoint")) Check(cfg.Endpoint == v->value);
  if (const Variable* v = Decisive(variables, "logging.stdout_level")) {
    Check(cfg.Logging.StdoutLevel == v->value);
  }
}

bool HasOurVariables(char** env) {
  for (char** e = env; e != nullptr && *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with(kEnvPrefix)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::vector<std::string> inherited;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with(kEnvPrefix)) inherited.emplace_back(entry.substr(0, entry.find('=')));
  }
  for (const std::string& name : inherited) ::unsetenv(name.c_str());
  Scratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t marker = input.rfind('\0');
  const std::string_view yaml = input.substr(0, marker);
  const std::vector<Variable> variables =
      marker == std::string_view::npos ? std::vector<Variable>{} : ParseVariables(input.substr(marker + 1));

  char** const own = environ;
  Check(!HasOurVariables(own));
  std::vector<char*> env;
  for (char** e = own; e != nullptr && *e != nullptr; ++e) env.push_back(*e);
  for (const Variable& v : variables) env.push_back(const_cast<char*>(v.entry.c_str()));
  env.push_back(nullptr);
  environ = env.data();

  const std::string& path = Scratch().path;
  const MemoryFileSystem memory(path, yaml);
  const Outcome outcome = Load(&memory, path);
  CheckVariables(variables, outcome);
  if (size % 4 == 0) {
    Scratch().Write(yaml);
    const Outcome fromFile = Load(nullptr, path);
    Check(fromFile.ok == outcome.ok);
    Check(fromFile.text == outcome.text);
  }

  environ = own;
  return 0;
}
