/*
 * Turns three build-time macros into the constants that version.h declares.
 */
#include "app/version.h"

namespace kestrel::app {

const std::string_view Version = KESTREL_VERSION;
const std::string_view Commit = KESTREL_COMMIT;
const std::string_view BuildDate = KESTREL_BUILD_DATE;

}  // namespace kestrel::app
