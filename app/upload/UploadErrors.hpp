/*
 * Gives each expected way an upload can stop its own exception type, so that a catch clause picks
 * the reaction by type and need not parse text. One base pairs the what() message with an optional
 * action. The pause and mismatch errors add the values they were built from, while the
 * not-supported errors differ just in type and wording.
 */
#pragma once
// The operational errors an upload raises; the share flow turns each into its own message and status.
#include <optional>
#include <stdexcept>
#include <string>

namespace qvn {

// Base: a message and an optional suggestion of what to do next.
class UploadOperationalException : public std::runtime_error {
 public:
  explicit UploadOperationalException(const std::string& message, std::optional<std::string> action = std::nullopt)
      : std::runtime_error(message), action_(std::move(action)) {}
  // Refers to a member, so copy the text if it must outlive the exception.
  const std::optional<std::string>& action() const { return action_; }

 private:
  std::optional<std::string> action_;
};

// "Upload paused at 42.0% (3/7 chunks completed)".
class PauseUploadError : public UploadOperationalException {
 public:
  // The percentage is stored as given and not computed from the counts: 3 of 7 chunks is about
  // 42.9%, yet passing 42.0 shows 42.0%.
  PauseUploadError(double percentage, long completedChunks, long totalChunks);
  double percentage() const { return percentage_; }
  long completedChunks() const { return completedChunks_; }
  long totalChunks() const { return totalChunks_; }

 private:
  double percentage_;
  long completedChunks_;
  long totalChunks_;
};

// Thrown by the default UploadStrategy::resume with the concrete strategy's name.
class ResumeNotSupportedError : public UploadOperationalException {
 public:
  explicit ResumeNotSupportedError(const std::string& strategyName = "this upload method")
      : UploadOperationalException("Resume functionality is not supported for " + strategyName) {}
};

// "Cannot resume upload for <file name>: <reason>".
class ResumeValidationError : public UploadOperationalException {
 public:
  // The action is handed through to the base, where doUpload reads it to show it beside the
  // message.
  ResumeValidationError(const std::string& reason, const std::optional<std::string>& filePath = std::nullopt,
                        std::optional<std::string> action = std::nullopt);
};

// A sibling of the resume error and not a subclass, so it needs a catch clause of its own;
// doUpload answers it with advice to drop --pause.
class PauseNotSupportedError : public UploadOperationalException {
 public:
  explicit PauseNotSupportedError(const std::string& strategyName = "this upload method")
      : UploadOperationalException("Pause functionality is not supported for " + strategyName) {}
};

class E2EENotSupportedError : public UploadOperationalException {
 public:
  explicit E2EENotSupportedError(const std::string& strategyName = "this upload method")
      : UploadOperationalException("E2E encryption is not supported for " + strategyName) {}
};

// doUpload words its message from the three accessors and does not use what(), so a change to the
// text built here does not alter what it shows.
class UploadParameterMismatchError : public UploadOperationalException {
 public:
  UploadParameterMismatchError(std::string parameter, std::string originalValue, std::string requestedValue);
  const std::string& parameter() const { return parameter_; }
  const std::string& originalValue() const { return originalValue_; }
  const std::string& requestedValue() const { return requestedValue_; }

 private:
  std::string parameter_;
  std::string originalValue_;
  std::string requestedValue_;
};

}  // namespace qvn
