/*
 * Starts the three threads the WebRTC stack runs on and builds the peer connection factory on top
 * of them. Callers share one engine, which is remembered only through a weak pointer: when the
 * last holder lets go it is torn down, and a later acquire builds a new one. The logging switch is
 * global, takes effect at once and is applied again for each new engine.
 */
#include "bases/webrtc/rtc/StackEngine.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "api/task_queue/default_task_queue_factory.h"
#include "rtc_base/logging.h"
#include "rtc_base/ssl_adapter.h"

#include "bases/webrtc/rtc/RtcTypes.hpp"

namespace qvn::rtc {
namespace {

std::mutex engineMutex;
std::weak_ptr<StackEngine> liveEngine;
std::atomic<bool> stackVerbose{false};

void applyLogging() {
  ::rtc::LogMessage::LogToDebug(stackVerbose ? ::rtc::LS_WARNING : ::rtc::LS_NONE);
  ::rtc::LogMessage::LogTimestamps(stackVerbose);
}

std::unique_ptr<::rtc::Thread> startThread(std::unique_ptr<::rtc::Thread> thread, const char* name) {
  thread->SetName(name, nullptr);
  // The exception leaves the constructor before acquire has stored anything, so the next acquire
  // tries again from the start.
  if (!thread->Start()) throw std::runtime_error(std::string("Cannot start WebRTC thread ") + name);
  return thread;
}

}  // namespace

void setStackLogging(bool verbose) {
  stackVerbose = verbose;
  applyLogging();
}

std::shared_ptr<StackEngine> StackEngine::acquire() {
  // Held during construction too, so that two simultaneous first callers cannot build two engines.
  std::lock_guard lock(engineMutex);
  if (auto engine = liveEngine.lock()) return engine;
  std::shared_ptr<StackEngine> engine(new StackEngine());  // private constructor
  liveEngine = engine;
  return engine;
}

StackEngine::StackEngine() {
  static std::once_flag sslOnce;
  // Engines can come and go, but SSL is initialised once per process.
  std::call_once(sslOnce, [] { ::rtc::InitializeSSL(); });
  applyLogging();
  network_ = startThread(::rtc::Thread::CreateWithSocketServer(), "qvn-rtc-net");
  worker_ = startThread(::rtc::Thread::Create(), "qvn-rtc-work");
  signaling_ = startThread(::rtc::Thread::Create(), "qvn-rtc-sig");

  // Data channels only: no media engine, no audio or video modules.
  webrtc::PeerConnectionFactoryDependencies deps;
  deps.network_thread = network_.get();
  deps.worker_thread = worker_.get();
  deps.signaling_thread = signaling_.get();
  deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
  factory_ = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
  if (!factory_) throw std::runtime_error("Cannot create the WebRTC peer connection factory");

  webrtc::PeerConnectionFactoryInterface::Options options;
  options.network_ignore_mask = 0;  // the default ignores loopback, which local transfers need
  factory_->SetOptions(options);
}

StackEngine::~StackEngine() {
  // The factory holds plain pointers to the threads, so it has to go while they still run.
  factory_ = nullptr;
  signaling_->Stop();
  worker_->Stop();
  network_->Stop();
}

}  // namespace qvn::rtc
