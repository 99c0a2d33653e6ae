/*
 * Gives tests a separate server process and a throwaway directory, both cleaned up by the
 * destructors of the objects that own them. StandInServer writes its route table into its
 * ScratchDir, starts a Python script through ChildProcess and waits for the port the script
 * prints. After that, the tests change routes by replacing a file and learn about requests by
 * reading a log. ScopedEnv applies the same scoped cleanup to environment variables.
 */
#pragma once
// Real peers for the downloader tests: scratch directories and a scripted HTTP server process.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child
// inherits the current environment.
extern char** environ;

namespace qvn::test {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, not as an error.
inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The mt19937 sequence is fixed by the C++ standard, so the same seed and size give the same bytes
// on every run.
inline std::string randomBytes(std::size_t size, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(gen() & 0xFF);
  return data;
}

// A unique directory under the system temp dir, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
      path_ = fs::temp_directory_path() / ("qvn-dl-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
      // create_directory returns false when the directory already exists, so one that belongs to
      // something else is not adopted, and later deleted, by this object.
      if (fs::create_directory(path_)) return;
    }
    throw std::runtime_error("cannot create scratch directory");
  }
  ~ScratchDir() {
    // With an error_code, remove_all reports file system errors without throwing; an exception
    // leaving a destructor would end the process.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// A child process whose standard output is read line by line; killed when destroyed.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child writes its standard output into the pipe and drops the read end, which only the
    // parent uses.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // args[0] is used as a path without a PATH search, so a bare program name would not be found
    // there.
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    // The parent's write end is closed next; while it stayed open, reading would never reach end
    // of file after the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The destructor does not run when a constructor throws, so the read end has to be closed by
    // hand here.
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start " + argv[0]);
    }
    out_ = ::fdopen(fds[0], "r");
  }
  ~ChildProcess() {
    // kill with a pid of -1 would signal every process it may reach, hence the guard. The kill
    // comes before waitpid, which would otherwise block on a running child, and waitpid reaps it.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_) std::fclose(out_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Blocks until a newline or end of output. The newline is dropped, and output that has already
  // ended gives an empty string.
  std::string readLine() {
    std::string line;
    for (int c; (c = std::fgetc(out_)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
    return line;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// The scripted server of stand_in_server.py on a free loopback port.
class StandInServer {
 public:
  explicit StandInServer(const nlohmann::json& routes = nlohmann::json::object()) {
    setRoutes(routes);
    writeFile(log(), "");
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", std::string(QVN_SOURCE_ROOT) + "/tests/downloader/stand_in_server.py",
        routesFile().string(), log().string()});
    // Waits until the script reports its port: "PORT 8123" gives 8123. A script that exits without
    // printing yields an empty line and so the exception below.
    const std::string line = process_->readLine();
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("stand-in server did not start: " + line);
    port_ = std::stoi(line.substr(5));
  }

  // The table is written to a second file and renamed over the old one, so the running server sees
  // either the old table or the new one, not a half-written mix.
  void setRoutes(const nlohmann::json& routes) {
    const auto temp = dir_ / "routes.tmp";
    writeFile(temp, routes.dump());
    fs::rename(temp, routesFile());
  }
  int port() const { return port_; }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Every request seen so far, oldest first.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> entries;
    std::istringstream lines(readFile(log()));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) entries.push_back(nlohmann::json::parse(line));
    }
    return entries;
  }
  const ScratchDir& dir() const { return dir_; }

 private:
  fs::path routesFile() const { return dir_ / "routes.json"; }
  fs::path log() const { return dir_ / "requests.log"; }

  // Declared before process_ and therefore destroyed after it: the child is killed before its
  // files are removed.
  ScratchDir dir_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

// Sets an environment variable for the lifetime of the object, restoring the previous state after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    // Copied into a string because setenv may invalidate the pointer from getenv. It stays empty
    // if the variable was unset, which lets the destructor unset it again instead of leaving an
    // empty value.
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace qvn::test
