#pragma once
// What happens to a parsed command line before a flow runs: addon commands, then share-option checks.
#include <optional>

#include "bases/kernel/cli/ParsedArguments.hpp"

namespace qvn::kernel {

// Fires cliArgumentsStore; returns the exit status an addon set, the share-option check's status, or
// nullopt when the caller goes on with the flow.
std::optional<int> processArgumentsAndCommands(ParsedArguments& args);

// Conflicting share options: prints the reason and returns 1; nullopt when they are consistent.
std::optional<int> validateShareArguments(const ParsedArguments& args);

}  // namespace qvn::kernel
