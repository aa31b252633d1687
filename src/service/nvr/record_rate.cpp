/*
 * Adds one to the rate found under a fixed title and the caller's subtitle, or does nothing
 * without one.
 */
#include <string>

#include "chainmonitoring/chainmonitoring.h"
#include "chainmonitoring/tsb/tsb.h"
#include "service/nvr/watchdog.h"

namespace kestrel::nvr {

void RecordRate(std::string_view subtitle) {
  static const std::string title = tsb::GetName(tsb::Prefix::FromRS, "NVR");
  if (auto rate = chainmonitoring::Rate(title, subtitle)) rate->IncrementBy(1);
}

}  // namespace kestrel::nvr
