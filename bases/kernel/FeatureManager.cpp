/*
 * Answers the compatibility check with true and PUBLIC_VERSION twice.
 */
#include "bases/kernel/FeatureManager.hpp"

#include "bases/kernel/Constants.hpp"

namespace qvn {

CompatibilityInfo DummyFeatureManager::checkCompatibility() { return {true, PUBLIC_VERSION, PUBLIC_VERSION}; }

}  // namespace qvn
