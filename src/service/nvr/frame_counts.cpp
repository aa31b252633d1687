/*
 * Sets up a feed's two rate recorders under one shared title, told apart by subtitle.
 */
#include <string>

#include "chainmonitoring/tsb/tsb.h"
#include "service/nvr/status_output.h"

namespace kestrel::nvr {

FrameCounts::FrameCounts(const FrameKind& kind)
    : ok(tsb::GetName(tsb::Prefix::FromRS, "NVR"), kind.okRate),
      nok(tsb::GetName(tsb::Prefix::FromRS, "NVR"), kind.nokRate) {}

}  // namespace kestrel::nvr
