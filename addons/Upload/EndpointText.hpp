#pragma once
// An endpoint as error and log texts may show it. A chunk endpoint may be an object store's
// pre-signed URL whose query carries the signature, a credential: texts keep the scheme, host and
// path and drop the query and the fragment.
#include <string>
#include <string_view>

namespace qvn::addons::upload {

std::string endpointForText(std::string_view url);

}  // namespace qvn::addons::upload
