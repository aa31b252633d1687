// Compact JSON form of a DeviceStatus, as the status receiver expects it.
//
// No white space between tokens and no trailing newline; every key is
// written, in record order; empty lists as []. Strings are escaped as JSON
// requires (quote, backslash, control characters; \b \f \n \r \t in short
// form, others as \u00XX) and <, > and & are written as \u003c, \u003e and
// \u0026. Bytes that are not well-formed UTF-8 are each written as \ufffd, so
// any input gives valid JSON. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "service/status/device_status.h"

namespace kestrel::status {

// The JSON text of `doc`.
std::string ToJson(const DeviceStatus& doc);

// Appends the JSON text of `doc` to `out`, so a caller can reuse a buffer.
void AppendJson(std::string& out, const DeviceStatus& doc);

// Appends `s` as a quoted, escaped JSON string.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace kestrel::status
