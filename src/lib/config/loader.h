// Layered configuration loading into any record that declares its keys with
// VisitFields (see config/decode.h).
//
// Layers, each overriding the ones before it key by key:
//   0. the record's prior contents (a key no later layer sets keeps its value);
//   1. YAML files, in list order (mappings merge key by key, scalars and
//      lists replace); at least one named file must load;
//   2. environment variables "<PREFIX>__KEY__SUB" (the prefix upper-cased and
//      matched case-sensitively) as key "key.sub";
//   3. when a custom mapping is given (even an empty one): environment
//      variables named in it, as the key it maps them to.
// Values convert leniently (config/convert.h); a key found exactly wins over
// one that matches only ignoring case.
//
//   auto cfg = config::LoadForService<service::Config>("kestrel", config::EnvMapping{});
//   if (!cfg) logging::WithError(cfg.error()).Fatal("Cannot load configuration");
//
// Failures are returned, never thrown and never logged; only the `config`
// flag front-end (config/flag.h) may end the process. Keys that name no
// field are ignored; a caller that wants them passes `unknownKeys`. A call reads the
// process environment: do not change it concurrently.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/decode.h"
#include "config/flag.h"
#include "config/layers.h"
#include "errors/error.h"

namespace kestrel::config {

// Fills `config` in place. On any error the record is left as it was. With
// `unknownKeys`, the keys that no field takes are put there (see
// FindUnknownKeys).
template <Record T>
Error LoadIntoMultiple(T& config, std::string_view prefix, const FileSystem* filesystem,
                       const std::vector<std::string>& configFilePaths,
                       const std::optional<EnvMapping>& customEnvToConfigMapping,
                       std::vector<UnknownKey>* unknownKeys = nullptr) {
  try {
    const std::vector<std::string> environment = ProcessEnvironment();
    Result<Node> tree = BuildTree(prefix, filesystem, configFilePaths, customEnvToConfigMapping, environment);
    if (!tree) return tree.error();
    T filled = config;
    Decoder decoder;
    decoder.Decode(*tree, filled, "");
    if (!decoder.Errors().empty()) {
      std::string text;
      for (const std::string& line : decoder.Errors()) {
        if (!text.empty()) text += '\n';
        text += line;
      }
      return Error::New(std::move(text));
    }
    config = std::move(filled);
    if (unknownKeys != nullptr) *unknownKeys = FindUnknownKeys<T>(*tree);
    return {};
  } catch (const std::exception& e) {
    return Error::New(std::string("loading configuration: ") + e.what());
  }
}

// A new record filled from the layers; no record on error.
template <Record T>
Result<T> LoadMultiple(std::string_view prefix, const FileSystem* filesystem,
                       const std::vector<std::string>& configFilePaths,
                       const std::optional<EnvMapping>& customEnvToConfigMapping,
                       std::vector<UnknownKey>* unknownKeys = nullptr) {
  T config{};
  if (Error err =
          LoadIntoMultiple(config, prefix, filesystem, configFilePaths, customEnvToConfigMapping, unknownKeys)) {
    return std::unexpected(std::move(err));
  }
  return config;
}

// LoadMultiple with the operating system's file system and one file.
template <Record T>
Result<T> Load(std::string_view prefix, const std::string& configFilePath,
               const std::optional<EnvMapping>& customEnvToConfigMapping,
               std::vector<UnknownKey>* unknownKeys = nullptr) {
  return LoadMultiple<T>(prefix, nullptr, {configFilePath}, customEnvToConfigMapping, unknownKeys);
}

// Load with the service name as the prefix and the file named by the
// `config` flag (default /etc/kavo/<serviceName>.yml). Ends the process on a
// bad command line. `unknownKeys`, when given, receives the keys that no
// field takes.
template <Record T>
Result<T> LoadForService(std::string_view serviceName, const std::optional<EnvMapping>& customEnvToConfigMapping,
                         std::vector<UnknownKey>* unknownKeys = nullptr) {
  return Load<T>(serviceName, GetConfigFilePathFromFlag(serviceName), customEnvToConfigMapping, unknownKeys);
}

}  // namespace kestrel::config
