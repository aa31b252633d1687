// What kestrel-receiver prints for each request: one summary line per
// DeviceStatus document, or the document as indented JSON.
#pragma once

#include <string>
#include <string_view>

namespace kestrel::tools {

// One line (without line feed) saying what the body holds: the document's
// time of generation, its kind (DIAG, SWV, OFFLINE, or DOCUMENT for any other
// property count), the rolling-stock number and the telling values: life
// sign, system mode and the flags that are set for DIAG; the recorder's
// versions for SWV. A body that is not a DeviceStatus document is said so.
std::string SummaryLine(std::string_view body);

// The body as indented JSON, keys in arrival order; the body itself when it
// is not JSON.
std::string IndentedJson(std::string_view body);

}  // namespace kestrel::tools
