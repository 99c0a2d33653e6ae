/*
 * Moves bytes between two TLS streams that run on different event loops. Each side's stream and
 * flags are used on that side's loop, so work for the other side is posted there as a task that
 * keeps the link alive. A chunk goes from onRead() on one side to deliver() on the other, and
 * written() then takes it off the in-flight count that pauses and resumes the reads. When one
 * side's reads end, the other closes after its queued writes, and done runs once both are closed.
 */
#include "tools/relay/CrossLoopLink.hpp"

#include <chrono>

namespace qvn::relay {

std::uint64_t CrossLoopLink::nowMs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

CrossLoopLink::CrossLoopLink(tunnel::EventLoop& tunnelLoop, tunnel::EventLoop& publicLoop, std::size_t readSize,
                             std::function<void()> done)
    : readSize_(readSize), done_(std::move(done)), lastActivity_(nowMs()) {
  sides_[TUNNEL].loop = &tunnelLoop;
  sides_[PUBLIC].loop = &publicLoop;
}

void CrossLoopLink::post(int side, std::function<void(CrossLoopLink&)> work) {
  sides_[side].loop->submit([self = shared_from_this(), work = std::move(work)] { work(*self); });
}

void CrossLoopLink::start(tunnel::TlsStream::Detached tunnelSide, tunnel::TlsStream::Detached publicSide,
                          std::string initial, std::string fromPublic) {
  // std::function needs a copyable callable, so the two states travel to their loops in shared
  // pointers.
  auto tunnelState = std::make_shared<tunnel::TlsStream::Detached>(std::move(tunnelSide));
  auto publicState = std::make_shared<tunnel::TlsStream::Detached>(std::move(publicSide));
  if (!initial.empty()) {
    std::lock_guard lock(flows_[TUNNEL].mutex);
    // Counted before the delivery is posted, because written() subtracts the same size on the
    // other loop and an unsigned count must not go below zero.
    flows_[TUNNEL].inFlight += initial.size();
  }
  post(PUBLIC, [publicState, initial = std::move(initial)](CrossLoopLink& link) mutable {
    link.open(PUBLIC, *publicState);
    if (!initial.empty()) {
      link.flows_[TUNNEL].bytes += initial.size();
      link.deliver(PUBLIC, std::move(initial));
    }
  });
  if (!fromPublic.empty()) {
    std::lock_guard lock(flows_[PUBLIC].mutex);
    flows_[PUBLIC].inFlight += fromPublic.size();
  }
  post(TUNNEL, [tunnelState, fromPublic = std::move(fromPublic)](CrossLoopLink& link) mutable {
    link.open(TUNNEL, *tunnelState);
    if (!fromPublic.empty()) {
      link.flows_[PUBLIC].bytes += fromPublic.size();
      link.deliver(TUNNEL, std::move(fromPublic));
    }
  });
}

void CrossLoopLink::open(int side, tunnel::TlsStream::Detached& state) {
  Side& s = sides_[side];
  s.opened = true;
  auto early = std::move(s.early);
  try {
    s.stream = std::make_shared<tunnel::TlsStream>(*s.loop, std::move(state));
  } catch (const std::exception&) {
    // Without this side the other has nowhere to go.
    s.closing = true;
    s.readEnded = true;
    post(1 - side, [other = 1 - side](CrossLoopLink& link) { link.closeAfterWrites(other); });
    if (++closedSides_ == 2 && done_) done_();
    return;
  }
  for (auto& chunk : early) deliver(side, std::move(chunk));
  if (s.closeRequested && s.pendingWrites == 0) {
    closeNow(side);
    return;
  }
  startReading(side);
}

void CrossLoopLink::startReading(int side) {
  Side& s = sides_[side];
  // A resume posted by written() can arrive after this side has ended, so it must do nothing then.
  if (!s.stream || s.closing || s.readEnded) return;
  s.stream->setReadSize(readSize_);
  // The link owns the stream and the stream holds this callback; a strong pointer would keep both
  // alive in a cycle.
  std::weak_ptr<CrossLoopLink> weak = weak_from_this();
  s.stream->startRead([weak, side](std::string_view data, int status) {
    if (auto self = weak.lock()) self->onRead(side, data, status);
  });
}

void CrossLoopLink::onRead(int side, std::string_view data, int status) {
  Side& s = sides_[side];
  int other = 1 - side;
  if (status != 0) {
    // This direction is over: the other side closes once what it was given is written.
    s.readEnded = true;
    post(other, [other](CrossLoopLink& link) { link.closeAfterWrites(other); });
    return;
  }
  Flow& flow = flows_[side];
  flow.bytes += data.size();
  lastActivity_.store(nowMs(), std::memory_order_relaxed);
  bool pause;
  {
    std::lock_guard lock(flow.mutex);
    flow.inFlight += data.size();
    // With chunks of 65536 bytes the eighth unwritten one reaches 524288 and pauses the reads.
    // They resume below 262144, that is with three chunks left, so the stream is not stopped and
    // started for each chunk.
    pause = flow.inFlight >= FLOW_LIMIT;
    if (pause) flow.paused = true;
  }
  // The other loop may already have cleared paused and posted the resume, but that task runs on
  // this loop after this callback, so the restart comes after the stop.
  if (pause) s.stream->stopRead();
  post(other,
       [other, chunk = std::string(data)](CrossLoopLink& link) mutable { link.deliver(other, std::move(chunk)); });
}

void CrossLoopLink::deliver(int side, std::string chunk) {
  Side& s = sides_[side];
  if (!s.opened) {
    s.early.push_back(std::move(chunk));
    return;
  }
  if (!s.stream || s.closing) return;
  std::size_t bytes = chunk.size();
  ++s.pendingWrites;
  std::weak_ptr<CrossLoopLink> weak = weak_from_this();
  s.stream->write(std::move(chunk), [weak, side, bytes](int status) {
    if (auto self = weak.lock()) self->written(side, bytes, status);
  });
}

void CrossLoopLink::written(int side, std::size_t bytes, int status) {
  Side& s = sides_[side];
  int source = 1 - side;
  --s.pendingWrites;
  if (status != 0) {
    closeNow(side);
    return;
  }
  lastActivity_.store(nowMs(), std::memory_order_relaxed);
  bool resume;
  {
    Flow& flow = flows_[source];
    std::lock_guard lock(flow.mutex);
    flow.inFlight -= bytes;
    resume = flow.paused && flow.inFlight < FLOW_LIMIT / 2;
    if (resume) flow.paused = false;
  }
  if (resume) post(source, [source](CrossLoopLink& link) { link.startReading(source); });
  if (s.closeRequested && s.pendingWrites == 0) closeNow(side);
}

void CrossLoopLink::closeAfterWrites(int side) {
  Side& s = sides_[side];
  s.closeRequested = true;
  if (s.pendingWrites == 0) closeNow(side);
}

void CrossLoopLink::closeNow(int side) {
  Side& s = sides_[side];
  if (!s.opened) {
    // Closes as soon as it opens.
    s.closeRequested = true;
    s.early.clear();
    return;
  }
  if (!s.stream || s.closing) return;
  s.closing = true;
  auto self = shared_from_this();
  // Closing ends this side's reads too, which in turn closes the other side.
  s.stream->close([self, side] {
    // Posted rather than done in place, so the stream is not destroyed inside its own close
    // callback.
    self->post(side, [side](CrossLoopLink& link) {
      link.sides_[side].stream.reset();
      // The two sides may finish on two threads at once; the atomic increment lets exactly one of
      // them see 2.
      if (++link.closedSides_ == 2 && link.done_) link.done_();
    });
  });
}

void CrossLoopLink::closeBoth() {
  for (int side : {TUNNEL, PUBLIC}) post(side, [side](CrossLoopLink& link) { link.closeNow(side); });
}

}  // namespace qvn::relay
