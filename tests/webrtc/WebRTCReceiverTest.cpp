// The WebRTC receiver inside a downloader against a real sharing server with the WebRTC sender
// (qvn_webrtc_share_host), with the faults it can be told to cause and the HTTP fallback after them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bases/downloader/Downloader.hpp"
#include "bases/webrtc/WebRTCReceiver.hpp"
#include "tests/downloader/TestSupport.hpp"

namespace qvn {
namespace {

using test::readFile;
using test::ScratchDir;
using test::writeFile;
namespace fs = std::filesystem;

// One sharing server process for one file; killed with the object.
class ShareHost {
 public:
  ShareHost(const fs::path& dir, const std::string& name)
      : process_({std::string(QVN_BINARY_DIR) + "/qvn_webrtc_share_host", "--dir", dir.string(), "--file", name,
                  "--uid", "AbC123xy", "--base-dir", QVN_SOURCE_ROOT}) {
    const std::string line = process_.readLine();
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("share host did not start: " + line);
    url_ = "http://127.0.0.1:" + line.substr(5) + "/AbC123xy";
  }
  const std::string& url() const { return url_; }

 private:
  test::ChildProcess process_;
  std::string url_;
};

// The receiver, keeping what its attempt failed with before the downloader falls back.
class WatchedReceiver : public downloader::DataChannelAttempt {
 public:
  WatchedReceiver(webrtc::ReceiverFaults faults, std::optional<std::string>& failure)
      : receiver_(faults), failure_(failure) {}
  std::string download(const downloader::DataChannelRequest& request,
                       downloader::DataChannelContext& context) override {
    try {
      return receiver_.download(request, context);
    } catch (const std::exception& error) {
      failure_ = error.what();
      throw;
    }
  }

 private:
  webrtc::WebRTCReceiver receiver_;
  std::optional<std::string>& failure_;
};

struct FaultCase {
  std::string name;
  webrtc::ReceiverFaults faults;
  std::string failureStart;  // empty: the attempt delivers the file itself
};

TEST(WebRTCReceiver, FaultsEndInACompleteFileOverTheFallback) {
  webrtc::ReceiverFaults stall;
  stall.stall = true;
  stall.stallAfterBytes = 300000;
  webrtc::ReceiverFaults ice;
  ice.iceFailure = true;
  webrtc::ReceiverFaults hang;
  hang.connectionHang = true;
  // The hang is ended by the connection time-out only.
  test::ScopedEnv timeout("WEBRTC_CLI_CONNECTION_TIMEOUT", "2");
  for (const FaultCase& c : {FaultCase{"none", {}, ""}, FaultCase{"stall", stall, "Debug: Simulated network stall at "},
                             FaultCase{"ice failure", ice, "500 Server Error for url: "},
                             FaultCase{"hang", hang, "WebRTC connection timeout after 2 seconds"}}) {
    ScratchDir work;
    fs::create_directory(work / "shared");
    fs::create_directory(work / "out");
    const std::string data = test::randomBytes(2 * 1048576 + 5, 3);
    writeFile(work / "shared" / "item.bin", data);
    ShareHost host(work / "shared", "item.bin");

    std::vector<std::string> lines;
    std::optional<std::string> failure;
    downloader::Downloader downloader([&lines](const std::string& line) { lines.push_back(line); });
    downloader.setDataChannelAttempt(std::make_unique<WatchedReceiver>(c.faults, failure));
    const std::string path = downloader.downloadFile(host.url(), (work / "out").string());
    downloader.close();

    EXPECT_EQ(path, (work / "out" / "item.bin").string()) << c.name;
    EXPECT_TRUE(readFile(path) == data) << c.name;
    if (c.failureStart.empty()) {
      EXPECT_FALSE(failure) << c.name << ": " << failure.value_or("");
    } else {
      ASSERT_TRUE(failure) << c.name;
      EXPECT_NE(failure->find(c.failureStart), std::string::npos) << c.name << ": " << *failure;
    }
  }
}

}  // namespace
}  // namespace qvn
