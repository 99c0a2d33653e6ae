#pragma once
// libcurl loaded on first use instead of at start-up: its dependency tree (TLS, LDAP, Kerberos, SSH,
// HTTP/2, IDN...) costs more to map than the rest of the program, and commands such as --version
// never make a request. Link qvn_curl instead of libcurl and call the usual curl_* functions.
#include <string>

namespace qvn {

// Whether libcurl could be loaded (loads it on the first call).
bool curlAvailable();

// Why loading failed; empty when it succeeded or was not tried yet.
std::string curlLoadError();

// Whether libcurl is mapped into the process yet (does not load it).
bool curlLoaded();

}  // namespace qvn
