#pragma once
// One run started with Start: the form's values merged with the defaults and the argument file, the
// version and resume questions, then the share. Runs off the window's thread; the hooks reach it.
#include <filesystem>
#include <functional>
#include <string>

#include "addons/GUI/ResumeAvailability.hpp"
#include "bases/kernel/cli/ParsedArguments.hpp"

namespace qvn::addons::gui {

struct FormRunHooks {
  std::function<void(const std::string& message)> showError;
  std::function<bool(const std::filesystem::path& path, const ResumeInfo& info)> askResume;
  std::function<int(kernel::ParsedArguments& args)> share;
};

// The executable the window works from: EXE_PATH, else the running program.
std::filesystem::path executablePath();

// The exit status of the run.
int runFormProcedure(const kernel::ParsedArguments& formValues, const std::filesystem::path& exePath,
                     const FormRunHooks& hooks);

}  // namespace qvn::addons::gui
