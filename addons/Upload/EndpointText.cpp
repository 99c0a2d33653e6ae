/*
 * Cuts at the first '?' or '#'; with neither, npos keeps everything.
 */
#include "addons/Upload/EndpointText.hpp"

namespace qvn::addons::upload {

std::string endpointForText(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

}  // namespace qvn::addons::upload
