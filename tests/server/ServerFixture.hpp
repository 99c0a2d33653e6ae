/*
 * Gives a test a scratch directory and a live server, both cleaned up by their destructors.
 * RunningServer creates the server on the test's thread, so port() can be used at once, and runs
 * the blocking start() on a thread of its own. Declare directories before the server: destruction
 * goes in reverse, so the server has stopped before its files are deleted.
 */
#pragma once
// A real server on a free loopback port, serving from a fresh temporary directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "bases/server/Server.hpp"
#include "tests/server/RawHttp.hpp"

namespace qvn::test {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("qvn-server-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& content) const {
    auto p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the content is written before
    // the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::filesystem::path path_;
};

class RunningServer {
 public:
  explicit RunningServer(server::ServerConfig config) : server_(server::createServer(std::move(config))) {
    thread_ = std::thread([this] {
      try {
        // An exception that left the thread function would terminate the whole test process.
        server_->start();
      } catch (...) {
        failure_ = std::current_exception();
      }
    });
  }
  ~RunningServer() {
    // Must come before join(), which would otherwise wait for a start() that nothing ends.
    server_->shutdown();
    if (thread_.joinable()) thread_.join();
  }
  server::Server& operator*() { return *server_; }
  server::Server* operator->() { return server_.get(); }
  std::uint16_t port() const { return server_->port(); }
  // Waits until start() has returned; false on timeout.
  bool waitStopped(int ms) {
    for (int i = 0; i < ms / 10; ++i) {
      if (server_->stop && tryJoin()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  bool tryJoin() {
    // start() returns shortly after stop is set; shutdown() waits for exactly that.
    server_->shutdown();
    if (thread_.joinable()) thread_.join();
    return true;
  }
  std::shared_ptr<server::Server> server_;
  std::thread thread_;
  std::exception_ptr failure_;
};

inline std::string staticRoot() { return QVN_SOURCE_ROOT; }

}  // namespace qvn::test
