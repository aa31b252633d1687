// The train's identity, read from the process environment.
//
//   auto number = rollingstock::GetRollingStockNumber();
//   if (!number) logging::WithError(number.error()).Fatal("Failed to get rolling stock number");
//
// A value, once found, is cached for the life of the process: later changes
// of the environment are not seen. A missing variable is not cached, so it is
// looked up again on the next call. Every function may be called from any
// thread.
#pragma once

#include <string>

#include "errors/error.h"

namespace kestrel::rollingstock {

// A missing variable: an error whose text is this one's followed by ": " and
// the variable's name ("environment variable not found: KAVO_RSU_NR"), and
// which wraps it; compare with Is(err, ErrNotFound).
extern const Error ErrNotFound;

// KAVO_RSU_NR exactly as set (an empty value counts as set).
Result<std::string> GetRollingStockNumber();
// KAVO_RSU_TSB_TYPE, upper-cased: the train type outside PaaS.
Result<std::string> GetRollingStockRSUTSBType();
// KAVO_RSU_SUB_TYPE, upper-cased: the train type on PaaS.
Result<std::string> GetRollingStockRSUSubType();

// Upper-cases UTF-8 text code point by code point with the simple Unicode
// mapping (so "zurid4" becomes "ZURID4" and "ı" becomes "I"); bytes that are
// not valid UTF-8 are kept as they are.
std::string ToUpper(std::string_view text);

}  // namespace kestrel::rollingstock
