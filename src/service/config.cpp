#include "service/config.h"

namespace kestrel::service {

Error Config::Validate() const {
  if (serviceConfig.Port < 1) return Error::New("serivce port required");
  return {};
}

}  // namespace kestrel::service
