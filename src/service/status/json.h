// Compact JSON form of a DeviceStatus, as the status receiver expects it.
//
// No white space between tokens and no trailing newline; every key is
// written, in record order; empty lists as []. Strings are escaped by
// text::WriteJsonString with JsonEscaping::kCompact: quote, backslash and
// control characters (\b \f \n \r \t in short form, others as \u00XX);
// <, > and & as \u003c, \u003e and \u0026; each byte that is not well-formed
// UTF-8 as \ufffd, so any input gives valid JSON. Pure functions; safe from
// any thread.
#pragma once

#include <string>

#include "service/status/device_status.h"

namespace kestrel::status {

// The JSON text of `doc`.
std::string ToJson(const DeviceStatus& doc);

// Appends the JSON text of `doc` to `out`, so a caller can reuse a buffer.
void AppendJson(std::string& out, const DeviceStatus& doc);

}  // namespace kestrel::status
