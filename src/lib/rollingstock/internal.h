// Internals of the rolling-stock lookups, exposed for their tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrel::rollingstock::internal {

// The cached value of environment variable `key`, reading and caching it when
// it is set and not cached yet; std::nullopt when it is not set.
std::optional<std::string> LookupEnv(std::string_view key);

// Forgets every cached value. Only for tests that must restore the process's
// state; production code never calls it.
void ClearCacheForTesting();

}  // namespace kestrel::rollingstock::internal
