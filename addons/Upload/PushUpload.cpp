#include "addons/Upload/PushUpload.hpp"

#include <cstdio>

#include "addons/Upload/ChunkPlan.hpp"
#include "addons/Upload/PullUpload.hpp"
#include "addons/Upload/PushRun.hpp"
#include "app/upload/UploadErrors.hpp"
#include "bases/crypto/Base64.hpp"
#include "bases/e2ee/E2EEUploadHelper.hpp"
#include "bases/e2ee/UploadStreamEncryptor.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Print.hpp"
#include "bases/kernel/cli/Interrupt.hpp"
#include "bases/reader/SourceReader.hpp"

namespace qvn::addons::upload {

namespace {

auto logger() { return kernel::getLogger("PushUpload"); }

std::shared_ptr<UploadResult> failure(const std::string& message) {
  auto result = std::make_shared<UploadResult>();
  result->message = message;
  return result;
}

std::string textOf(const nlohmann::json& reply, const char* key) {
  if (!reply.is_object() || !reply.contains(key)) return {};
  const auto& value = reply[key];
  return value.is_string() ? value.get<std::string>() : value.is_null() ? std::string() : value.dump();
}

std::uint64_t numberOf(const nlohmann::json& reply, const char* key) {
  if (!reply.is_object() || !reply.contains(key)) return 0;
  const auto& value = reply[key];
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) return static_cast<std::uint64_t>(std::max<long long>(value.get<long long>(), 0));
  if (value.is_number_float()) return static_cast<std::uint64_t>(std::max(value.get<double>(), 0.0));
  if (value.is_string()) {
    try {
      return std::stoull(value.get<std::string>());
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

std::string gigabytes(std::uint64_t size) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f", static_cast<double>(size) / static_cast<double>(GIB));
  return text;
}

struct SizeMessages {
  std::string before;
  std::string starting;
};

SizeMessages sizeMessages(std::uint64_t size) {
  const double gib = static_cast<double>(size) / static_cast<double>(GIB);
  if (gib < 1) return {"Starting upload...", "Uploading..."};
  if (gib < 10)
    return {"Preparing your " + gigabytes(size) + " GB file...",
            "Initializing transfer... Progress will be shown momentarily."};
  return {"Processing " + gigabytes(size) + " GB file. The transfer will be handled in chunks for stability and speed.",
          "Reading initial data chunks and starting concurrent uploads..."};
}

std::vector<std::string> textList(const nlohmann::json& value) {
  std::vector<std::string> list;
  if (!value.is_array()) return list;
  for (const auto& item : value) list.push_back(item.is_string() ? item.get<std::string>() : item.dump());
  return list;
}

}  // namespace

PushUpload::PushUpload(std::optional<std::string> serialNumber, bool e2ee, UploadClients clients,
                       kernel::UploadSettings settings, std::optional<std::string> uploadBaseUrl)
    : BaseUpload(std::move(serialNumber), e2ee, std::move(clients), std::move(settings)),
      uploadBaseUrl_(std::move(uploadBaseUrl)) {}

PushUpload::~PushUpload() = default;

void PushUpload::announced(const nlohmann::json& reply, reader::SourceReader& reader) {
  commitEndpoint_.reset();
  if (reply.contains("commit") && reply["commit"].is_string()) commitEndpoint_ = reply["commit"].get<std::string>();
  uploadMethod_ = reply.contains("method") && reply["method"].is_string() ? reply["method"].get<std::string>() : "POST";
  const std::uint64_t size = reader.size().value_or(0);
  const std::uint64_t offered = numberOf(reply, "chunkSize");
  std::uint64_t chunk = offered > 0 ? clampChunkSize(offered, settings_) : chunkSizeForFile(size, settings_);
  if (settings_.chunkSizeOverride && *settings_.chunkSizeOverride > 0)
    chunk = static_cast<std::uint64_t>(*settings_.chunkSizeOverride);
  chunkSize_ = chunk;
  const std::uint64_t total = chunkCount(size, chunk);
  if (reply.contains("endpoints") && reply["endpoints"].is_array()) {
    uploadEndpoints_ = textList(reply["endpoints"]);
  } else {
    const std::string one =
        reply.contains("endpoint") && reply["endpoint"].is_string() ? reply["endpoint"].get<std::string>() : "upload";
    uploadEndpoints_.assign(total, one);
  }
}

nlohmann::json PushUpload::resume(const std::string& path, const std::string& retention, reader::SourceReader& reader) {
  reader_ = &reader;
  auto tracker =
      std::make_unique<ResumeTracker>(path, reader.size().value_or(0), &reader, settings_.resumeExpirationDays);
  if (!tracker->load()) throw ResumeValidationError("No resume state found for this file: " + path);
  if (!reader.supportsUploadResume())
    throw ResumeNotSupportedError(
        "Resuming deflate-compressed folder uploads is not supported. Please use store mode (default) for resumable "
        "folder uploads.");
  const auto& state = tracker->data();
  const std::string stored = state.value("t", std::string());
  if (!retention.empty() && retention != stored)
    throw UploadParameterMismatchError("retention period", stored, retention);
  kernel::flushPrint("Resuming upload: " + std::to_string(tracker->getCompletedCount()) + "/" +
                     std::to_string(tracker->getTotalChunks()) + " chunks already completed");
  nlohmann::json description = {
      {"success", true},
      {"mode", "resume"},
      {"uid", state.value("uid", std::string())},
      {"retentionPeriod", stored},
      {"fileName", reader.contentName()},
      {"fileSize", reader.size().value_or(0)},
      {"chunkSize", state.value("chunkSize", std::uint64_t{0})},
      {"totalChunks", tracker->getTotalChunks()},
      {"commitEndpoint", nlohmann::json::parse(state.value("commitEndpoint", nlohmann::ordered_json()).dump())},
      {"uploadEndpoints",
       nlohmann::json::parse(state.value("uploadEndpoints", nlohmann::ordered_json::array()).dump())},
      {"serverContext", nlohmann::json::parse(state.value("serverContext", nlohmann::ordered_json()).dump())},
      {"uploadMethod", state.value("uploadMethod", std::string("POST"))},
      {"resumeTracker", true}};
  tracker_ = std::move(tracker);
  return description;
}

std::shared_ptr<UploadResult> PushUpload::execute(const nlohmann::json& reply, const std::string& path,
                                                  std::optional<int> pausePercentage) {
  try {
    return run(reply, path, pausePercentage);
  } catch (const PauseUploadError&) {
    throw;
  } catch (const ResumeValidationError&) {
    throw;
  } catch (const kernel::UserInterrupt&) {
    throw;
  } catch (const std::exception& error) {
    return failure(error.what());
  }
}

void PushUpload::prepareEncryption(std::uint64_t chunkSize, const std::string& fileName, std::uint64_t size) {
  auto& state = tracker_->data();
  crypto::Bytes key;
  crypto::Bytes nonce;
  if (state.contains("contentKey") && state.contains("nonceBase")) {
    key = crypto::base64Decode(state["contentKey"].get<std::string>());
    nonce = crypto::base64Decode(state["nonceBase"].get<std::string>());
  } else {
    std::tie(key, nonce) = e2ee::E2EEUploadHelper::generateKeys();
    state["contentKey"] = crypto::base64Encode(key);
    state["nonceBase"] = crypto::base64Encode(nonce);
    tracker_->save();
  }
  uploadEncryptor_ = std::make_unique<e2ee::UploadStreamEncryptor>(key, nonce, fileName, size, chunkSize);
  if (state.contains("e2eeTags"))
    uploadEncryptor_->setTags(e2ee::tagListFromJson(nlohmann::json::parse(state["e2eeTags"].dump())));
  logger()->debug("[E2EE] upload key ready ({} bytes), {} stored tags", key.size(),
                  state.contains("e2eeTags") ? state["e2eeTags"].size() : 0);
}

std::shared_ptr<UploadResult> PushUpload::run(const nlohmann::json& reply, const std::string& path,
                                              std::optional<int> pausePercentage) {
  const std::string uid = textOf(reply, "uid");
  const std::string retention = textOf(reply, "retentionPeriod");
  const std::string fileName = textOf(reply, "fileName");
  const std::uint64_t fileSize = numberOf(reply, "fileSize");
  if (uid.empty() || retention.empty() || fileName.empty() || fileSize == 0 || !reader_)
    return failure("Missing required upload parameters");
  const bool resumeMode = textOf(reply, "mode") == "resume";

  if (resumeMode) {
    uploadEndpoints_ = textList(reply.value("uploadEndpoints", nlohmann::json::array()));
    commitEndpoint_.reset();
    if (reply.contains("commitEndpoint") && reply["commitEndpoint"].is_string())
      commitEndpoint_ = reply["commitEndpoint"].get<std::string>();
    if (const auto chunk = numberOf(reply, "chunkSize")) chunkSize_ = chunk;
    context_.set(reply.contains("serverContext") && reply["serverContext"].is_string()
                     ? std::optional<std::string>(reply["serverContext"].get<std::string>())
                     : std::nullopt);
    uploadMethod_ = reply.value("uploadMethod", std::string("POST"));
    if (!tracker_ || reply.value("resumeTracker", false) != true)
      return failure("Resume tracker not found in response");
    const auto& state = tracker_->data();
    if (state.contains("contentKey") && state.contains("nonceBase")) {
      if (!e2eeEnabled_) logger()->info("Resuming an encrypted upload: encryption stays on with the stored key");
      e2eeEnabled_ = true;
    } else if (e2eeEnabled_) {
      throw ResumeValidationError(
          "original upload was not encrypted. Resume without --e2ee flag to continue the unencrypted upload", path);
    }
  }

  const std::uint64_t chunkSize = chunkSize_.value_or(chunkSizeForFile(fileSize, settings_));
  const std::uint64_t totalChunks = chunkCount(fileSize, chunkSize);
  if (!resumeMode) {
    tracker_ = ResumeTracker::create(uid, retention, path, fileSize, chunkSize, totalChunks, commitEndpoint_,
                                     uploadEndpoints_, uploadMethod_, context_.get(), reader_);
    tracker_->save();
  }

  const SizeMessages messages = sizeMessages(fileSize);
  kernel::flushPrint(messages.before);
  kernel::flushPrint();

  if (!uploadAPIHandler_)
    uploadAPIHandler_ = std::make_shared<UploadAPIHandler>(chunkSize, std::nullopt, uploadBaseUrl_);
  if (e2eeEnabled_) prepareEncryption(chunkSize, fileName, fileSize);
  const Concurrency plan = planConcurrency(chunkSize, totalChunks, availableMemoryGiB(), settings_);
  if (plan.limitedFrom)
    logger()->debug("Limiting concurrency from {} to {} due to in-flight budget ({}MB limit)", *plan.limitedFrom,
                    plan.workers, settings_.inflightBudgetMb);
  kernel::flushPrint(localTimeStamp() + " " + messages.starting);

  PushRunInput input;
  input.reader = reader_;
  input.size = fileSize;
  input.chunkSize = chunkSize;
  input.target = ChunkTarget{uid,         retention,     fileName,        fileSize, serialNumber_.value_or(""),
                             totalChunks, uploadMethod_, uploadEndpoints_};
  input.client = uploadAPIHandler_;
  input.context = &context_;
  input.tracker = tracker_.get();
  input.encryptor = uploadEncryptor_.get();
  input.pausePercentage = pausePercentage;
  input.workers = plan.workers;
  input.queueCapacity = plan.queueCapacity;
  input.settings = settings_;
  input.jitter = jitter_;
  const PushRunOutcome outcome = runPushUpload(input);

  if (outcome.status == UploadStatus::CANCELLED_BY_CHUNK_FAILURE) {
    kernel::flushPrint();
    kernel::flushPrint("Upload was cancelled due to chunk failure!");
    return failure("Upload cancelled due to chunk failure");
  }
  std::uint64_t successes = 0;
  for (const auto& result : outcome.results)
    if (result.is_object() && result.value("success", false) == true) ++successes;
  std::uint64_t expected = numberOf(reply, "totalChunks");
  if (expected == 0) expected = resumeMode ? totalChunks : outcome.results.size();
  const bool complete = resumeMode ? tracker_->getCompletedCount() == expected : successes == expected && expected > 0;
  if (!complete) {
    const std::uint64_t done = resumeMode ? tracker_->getCompletedCount() : successes;
    return failure("Upload failed: " + std::to_string(done) + "/" + std::to_string(expected) + " chunks successful");
  }

  kernel::flushPrint();
  kernel::flushPrint(localTimeStamp() + " All chunks uploaded successfully, waiting for server verification...");
  if (commitEndpoint_) {
    const nlohmann::json committed = commit(uid, retention, tracker_->getUploadResponses());
    if (!committed.is_object() || committed.value("success", false) != true)
      return failure("Commit failed: " + textOf(committed, "message"));
  }
  const nlohmann::json ended = end(uid, fileSize, fileName, retention, {{"totalChunks", expected}});
  const std::string link = textOf(ended, "link");
  if (link.empty()) return failure("No upload link received from server");
  if (!checkServerReady(uid, fileName, fileSize)) return failure("Server verification failed");

  if (uploadEncryptor_) {
    for (const auto& line :
         e2ee::E2EEUploadHelper::keyDisplayLines(uploadEncryptor_->getContentKeyBase64(), resumeMode))
      kernel::flushPrint(line);
  }
  tracker_->cleanup();
  auto result = std::make_shared<UploadResult>();
  result->success = true;
  result->link = link;
  return result;
}

nlohmann::json PushUpload::commit(const std::string& uid, const std::string& retention,
                                  const std::vector<nlohmann::json>& chunkReplies, const nlohmann::json& extra) {
  if (!commitEndpoint_) return {{"success", true}, {"message", "No commit endpoint, skipping commit"}};
  if (!uploadAPIHandler_)
    uploadAPIHandler_ = std::make_shared<UploadAPIHandler>(chunkSize_, std::nullopt, uploadBaseUrl_);
  nlohmann::ordered_json body;
  body["t"] = retention;
  body["uid"] = uid;
  body["size"] = reader_ ? reader_->size().value_or(0) : 0;
  body["serialNumber"] = serialNumber_.value_or("");
  body["filename"] = reader_ ? reader_->contentName() : std::string();
  body["uploadResponses"] = nlohmann::ordered_json::parse(nlohmann::json(chunkReplies).dump());
  context_.addTo(body);
  if (extra.is_object())
    for (const auto& [name, value] : extra.items()) body[name] = nlohmann::ordered_json::parse(value.dump());
  if (uploadEncryptor_) body["e2ee"] = uploadEncryptor_->commitData();
  return callWithRetry(
      [&] {
        RequestOptions options;
        options.body = body.dump();
        options.headers.set("Content-Type", "application/json");
        const double timeout = static_cast<double>(settings_.commitTimeoutSeconds);
        options.timeout = RequestTimeout{timeout, timeout};
        nlohmann::json reply = uploadAPIHandler_->handle("POST", *commitEndpoint_, "", nullptr, options);
        context_.apply(reply);
        return reply;
      },
      retryRule_);
}

std::unique_ptr<UploadStrategy> PushUpload::createFallbackStrategy() {
  return std::make_unique<PullUpload>(serialNumber_, e2eeEnabled_, clients_, settings_);
}

}  // namespace qvn::addons::upload
