/*
 * Two paths match when their cleaned texts are equal, case included.
 */
#include "base/path.h"
#include "platform/same_path.h"

namespace kavrino::platform {

bool samePath(std::string_view a, std::string_view b) { return base::cleanPath(a) == base::cleanPath(b); }

}  // namespace kavrino::platform
