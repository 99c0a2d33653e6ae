#pragma once
// The parsed command line: one field per option, consumed by the share and download flows.
#include <map>
#include <optional>
#include <string>

#include "bases/kernel/Constants.hpp"

namespace qvn::kernel {

struct ParsedArguments {
  std::optional<std::string> command;  // chosen command; empty when none was given

  // Global options.
  bool version = false;
  bool cli = false;
  std::optional<std::string> logLevel;  // upper-case level name or an existing file's path

  // share
  std::optional<std::string> file;
  std::optional<std::string> json;
  std::optional<std::string> upload;  // retention label
  bool resume = false;                // also download's --resume
  std::optional<int> pause;
  int maxDownloads = 0;
  int timeout = 0;
  std::optional<int> port;
  std::string authUser = DEFAULT_AUTH_USER_NAME;  // also download's --auth-user
  std::optional<std::string> authPassword;        // also download's --auth-password
  bool forceRelay = false;
  bool e2ee = false;
  bool qr = false;        // also draw the link as a QR code
  bool e2eeLink = false;  // --e2ee-link: encrypted, the key in the link's fragment

  // download
  std::optional<std::string> url;
  std::optional<std::string> output;  // "-" is standard output
  bool quiet = false;                 // nothing but errors is printed

  // Options that addons add, by field name (camelCase of the long option name, e.g. "preferredTunnel").
  // Flags read "true"; an option given without a value and without a default is absent.
  std::map<std::string, std::string> extras;

  // An addon field, or nullopt when it was not given.
  std::optional<std::string> extra(const std::string& field) const {
    const auto it = extras.find(field);
    return it == extras.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

}  // namespace qvn::kernel
