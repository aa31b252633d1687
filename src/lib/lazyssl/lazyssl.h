// OpenSSL, loaded when TLS is first used rather than when the program starts.
//
//   if (std::string err = lazyssl::Load(); !err.empty()) ...  // cannot do TLS
//
// Linked against libssl, the service would map and relocate it and libcrypto
// at every start, https or not: about 1.7 MB of resident memory for nothing
// on a train that sends over http. So the program is not linked against
// them. This library defines each OpenSSL function the program calls (the
// list is symbols.def) as a stub that jumps to the real one, which Load()
// looks up in libssl.so.3 with dlopen. Code written against OpenSSL's
// headers, Boost.Asio's SSL stream included, works unchanged.
//
// Load() before the first TLS work reports a missing library as an error.
// A stub called before that loads the library itself, and ends the process
// with a message on standard error when it cannot: only code that skipped
// Load() can get there.
#pragma once

#include <string>

namespace kestrel::lazyssl {

// Loads libssl.so.3 and looks up every function of symbols.def. Returns
// empty on success (also on every later call), else why it could not.
// Thread-safe.
std::string Load();

// Whether Load() has succeeded.
bool Loaded() noexcept;

// Lets go of the pages of OpenSSL's code and constants that the process has
// touched so far: they are read from the files again when they are next
// used. Setting up the first context runs through a great deal of code that
// TLS connections never use again (the configuration, the providers, every
// algorithm's tables): about 3.5 MB that would otherwise stay resident for
// the life of the service. Only pages OpenSSL never writes are let go.
void ReleaseCodePages() noexcept;

}  // namespace kestrel::lazyssl
