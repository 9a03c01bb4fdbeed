// The client feature names this build advertises to the product's service and in the
// health answer. A name may carry an availability check registered by the subsystem that
// provides it; a name whose check fails is left out. The names of subsystems that are not
// in this build start with a check that fails; the subsystem replaces it when it lands.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kavrino::mcp {

std::vector<std::string> currentKavrinoClientFeatures();
// Replaces the availability check of a feature name.
void setClientFeatureCheck(const std::string& name, std::function<bool()> check);

}  // namespace kavrino::mcp
