// The client feature names this build advertises to the product's service (the agents'
// tools/list) and in the health answer. The list is fixed at start-up; a name with an
// availability check is left out while its check fails, every other name is always
// offered.
#pragma once

#include <string>
#include <vector>

namespace kavrino::mcp {

std::vector<std::string> currentKavrinoClientFeatures();

}  // namespace kavrino::mcp
