// Layers on the download handler, end to end on loopback: hooks run top first and fall back to the
// ones below and to the handler's own; each layer's routes are served; no layers is the plain handler.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bases/reader/FolderChangedException.hpp"
#include "bases/server/DownloadHandler.hpp"
#include "tests/server/ServerFixture.hpp"

namespace qvn::test {
namespace {

const char* UID = "AbC123xy";

// What the layers saw, from every connection thread.
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    changed_.notify_all();
  }
  // The entries once there are at least count of them (or whatever there is after a while).
  std::vector<std::string> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return entries_.size() >= count; });
    return entries_;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(entries_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// True once condition holds; false after 5 s.
template <typename Condition>
bool waitUntil(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Notes each hook, then hands it to the layers below; adds "/<name>" and a "/who" every layer claims.
class RecordingLayer : public server::HandlerLayer {
 public:
  RecordingLayer(std::string name, Journal& journal) : name_(std::move(name)), journal_(journal) {}

  void setupRoutes(server::DownloadHandler& handler) override {
    handler.getPathMap["/" + name_] = [&handler, name = name_](const server::QueryMap&) {
      handler.sendBytes("from " + name);
    };
    handler.getPathMap["/who"] = [&handler, name = name_](const server::QueryMap&) { handler.sendBytes(name); };
  }
  void startDownload(server::DownloadHandler&, std::uint64_t size, server::HandlerBelow& below) override {
    journal_.add(name_ + " start " + std::to_string(size));
    below.startDownload(size);
  }
  void completeDownload(server::DownloadHandler&, std::uint64_t size, server::HandlerBelow& below) override {
    journal_.add(name_ + " complete " + std::to_string(size));
    below.completeDownload(size);
  }
  void downloadException(server::DownloadHandler&, std::exception_ptr error, server::HandlerBelow& below) override {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      journal_.add(name_ + " failed " + e.what());
    }
    below.downloadException(error);
  }

 private:
  std::string name_;
  Journal& journal_;
};

server::ServerConfig shareOf(const TempDir& dir, const TempDir& base, server::HandlerChain chain) {
  server::ServerConfig config;
  config.directory = dir.path().string();
  config.file = "ten.bin";
  config.uid = UID;
  config.baseDir = base.path();
  config.cliMode = false;
  config.enableWebRTC = false;
  config.handlerChain = std::move(chain);
  return config;
}

struct Stack {
  const char* title;
  std::vector<std::string> layers;  // lowest first
};

void PrintTo(const Stack& stack, std::ostream* out) { *out << stack.title; }

class HandlerChainTest : public ::testing::TestWithParam<Stack> {};

TEST_P(HandlerChainTest, HooksRunTopFirstDownToTheHandlersOwnAndEveryLayersRoutesServe) {
  const Stack& stack = GetParam();
  TempDir dir;
  TempDir base;
  dir.write("ten.bin", "0123456789");
  Journal journal;
  server::HandlerChain chain;
  for (const auto& name : stack.layers) chain = chain.with(std::make_shared<RecordingLayer>(name, journal));
  ASSERT_EQ(chain.size(), stack.layers.size());
  RunningServer server(shareOf(dir, base, chain));
  const std::vector<std::string> topFirst(stack.layers.rbegin(), stack.layers.rend());

  testing::internal::CaptureStdout();
  const auto download = roundTrip(server.port(), get(std::string("/") + UID + "/download"));
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body, "0123456789");
  std::vector<std::string> expected;
  for (const auto& name : topFirst) expected.push_back(name + " start 10");
  for (const auto& name : topFirst) expected.push_back(name + " complete 10");
  EXPECT_EQ(journal.waitFor(expected.size()), expected);
  // The handler's own hooks ran beneath the layers: the start line, the completion line, the count.
  EXPECT_TRUE(waitUntil([&] { return server->downloadCount() > 0; }));
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(server->downloadCount(), 1);
  EXPECT_NE(printed.find("Downloading by user"), std::string::npos) << printed;
  EXPECT_NE(printed.find("File sending is complete."), std::string::npos) << printed;
  journal.take();

  for (const auto& name : stack.layers) {
    const auto own = roundTrip(server.port(), get(std::string("/") + UID + "/" + name));
    EXPECT_EQ(own.status, 200) << name;
    EXPECT_EQ(own.body, "from " + name);
  }
  const auto who = roundTrip(server.port(), get(std::string("/") + UID + "/who"));
  if (stack.layers.empty()) {
    EXPECT_EQ(who.status, 404);  // no such route: a static file that is not there
  } else {
    EXPECT_EQ(who.body, topFirst.front()) << "the top layer's route replaces the ones below";
  }

  // A failed WebRTC transfer reaches the same hooks through a handler without a connection, down to
  // the handler's own, which records a changed folder for the status route.
  server->onWebRTCTransferError(std::make_exception_ptr(reader::FolderChangedException("moved", "/x/y")));
  expected.clear();
  for (const auto& name : topFirst) expected.push_back(name + " failed moved");
  EXPECT_EQ(journal.take(), expected);
  ASSERT_TRUE(server->lastError().has_value());
  EXPECT_EQ(server->lastError()->type, "folder_changed");
  EXPECT_EQ(server->lastError()->filePath, std::optional<std::string>("/x/y"));
}

INSTANTIATE_TEST_SUITE_P(Stacks, HandlerChainTest,
                         ::testing::Values(Stack{"NoLayers", {}}, Stack{"UploadUnderFeatures", {"upload", "features"}},
                                           Stack{"FeaturesUnderUpload", {"features", "upload"}}),
                         [](const ::testing::TestParamInfo<Stack>& info) { return std::string(info.param.title); });

// A layer that answers a hook itself leaves the ones below out: here the download is not counted.
class SwallowingLayer : public server::HandlerLayer {
 public:
  void completeDownload(server::DownloadHandler&, std::uint64_t, server::HandlerBelow&) override { ++completed; }
  std::atomic<int> completed{0};
};

TEST(HandlerChain, ALayerThatDoesNotFallBackHidesTheLayersBelow) {
  TempDir dir;
  TempDir base;
  dir.write("ten.bin", "0123456789");
  Journal journal;
  auto swallowing = std::make_shared<SwallowingLayer>();
  const server::HandlerChain chain =
      server::HandlerChain().with(std::make_shared<RecordingLayer>("below", journal)).with(swallowing);
  auto config = shareOf(dir, base, chain);
  config.maxDownloads = 1;
  RunningServer server(std::move(config));
  EXPECT_EQ(roundTrip(server.port(), get(std::string("/") + UID + "/download")).body, "0123456789");
  EXPECT_EQ(journal.waitFor(1), std::vector<std::string>{"below start 10"});
  EXPECT_TRUE(waitUntil([&] { return swallowing->completed > 0; }));
  EXPECT_EQ(swallowing->completed, 1);
  EXPECT_EQ(journal.take(), std::vector<std::string>{"below start 10"});
  EXPECT_EQ(server->downloadCount(), 0);
  EXPECT_FALSE(server->stop) << "an uncounted download does not reach the limit";
}

}  // namespace
}  // namespace qvn::test
