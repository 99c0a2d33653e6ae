/*
 * Answers the fallback version check locally, reporting PUBLIC_VERSION as both latest and minimum.
 */
#include "bases/kernel/AccountFeatures.hpp"

#include "bases/kernel/Constants.hpp"

namespace qvn::kernel {

CompatibilityInfo DummyAccountFeatures::checkCompatibility() { return {true, PUBLIC_VERSION, PUBLIC_VERSION}; }

}  // namespace qvn::kernel
