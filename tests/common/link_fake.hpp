#pragma once

// A server for the link in memory, and clients of it, for the relay's unit
// tests: one stream per home (subjects lumo.<home>.>), a duplicate window on
// message ids, one consumer per home that delivers each message until it is
// acknowledged, and faults a test can set (a publish refused, the store lost).

#include <cstdint>
#include <deque>
#include <functional>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/link/link_client.hpp"

namespace lumo::testing_support {

class FakeLinkServer {
 public:
  struct Kept {
    std::string subject;
    Headers headers;
    std::string body;
    std::string publisher;  // the home whose client published it
  };

  // Whether a publish by `publisher` is refused (a permission missing).
  std::function<bool(const std::string& publisher, const Publication&)> refuse;
  // The server stores what is published but its answers are lost.
  bool answers_lost = false;
  // Runs before each write of a presence entry (another link's write that
  // comes between a look and a write).
  std::function<void()> before_presence_write;

  // What the stream of `home` holds, oldest first.
  std::vector<Kept> stream(const std::string& home) {
    const std::lock_guard lock(lock_);
    return streams_[home].messages;
  }
  // Every message delivered to `home` and not acknowledged comes again at
  // the next fetch, as once the acknowledgement wait is over.
  void ack_wait_over(const std::string& home) {
    const std::lock_guard lock(lock_);
    Consumer& consumer = consumers_[home];
    for (const auto& [index, deliveries] : consumer.pending) consumer.again.push_back(index);
  }
  std::size_t unacknowledged(const std::string& home) {
    const std::lock_guard lock(lock_);
    return consumers_[home].pending.size();
  }
  std::uint64_t acknowledged(const std::string& home) {
    const std::lock_guard lock(lock_);
    return consumers_[home].acknowledged;
  }
  // The server's store is lost: no stream, no consumer, no presence.
  void lose_store() {
    const std::lock_guard lock(lock_);
    streams_.clear();
    consumers_.clear();
    presence_.clear();
    revisions_.clear();
  }
  std::map<std::string, std::string> presence() {
    const std::lock_guard lock(lock_);
    return presence_;
  }

 private:
  friend class FakeLinkClient;
  struct Stream {
    std::vector<Kept> messages;
    std::set<std::string> ids;
    std::int64_t made = 0;
  };
  // Makes the stream of `home` when it is missing; true when it was.
  bool made(const std::string& home) {
    const auto [stream, added] = streams_.try_emplace(home);
    if (added) stream->second.made = ++streams_made_;
    return added;
  }
  std::int64_t streams_made_ = 0;
  struct Consumer {
    std::size_t next = 0;                         // the first message never delivered
    std::map<std::size_t, std::uint64_t> pending;  // delivered, not acknowledged: times delivered
    std::deque<std::size_t> again;                 // to deliver again
    std::uint64_t acknowledged = 0;
  };
  std::mutex lock_;
  std::map<std::string, Stream> streams_;
  std::map<std::string, Consumer> consumers_;
  std::map<std::string, std::string> presence_;
  std::map<std::string, std::uint64_t> revisions_;
  std::uint64_t presence_revision_ = 0;
};

class FakeLinkClient final : public LinkClient {
 public:
  FakeLinkClient(FakeLinkServer& server, std::string home) : server_(server), home_(std::move(home)) {}

  std::expected<bool, LinkProblem> ensure_stream() override {
    const std::lock_guard lock(server_.lock_);
    return server_.made(home_);
  }
  std::expected<std::int64_t, LinkProblem> stream_made(std::string_view home) override {
    const std::lock_guard lock(server_.lock_);
    server_.made(std::string(home));
    return server_.streams_[std::string(home)].made;
  }
  std::expected<bool, LinkProblem> subscribe() override {
    const std::lock_guard lock(server_.lock_);
    return server_.consumers_.try_emplace(home_).second;
  }

  Sending publish_start(const std::vector<Publication>& messages) override {
    auto stored = std::make_shared<std::vector<bool>>();
    for (const Publication& one : messages) {
      const bool refused = server_.refuse && server_.refuse(home_, one);
      const std::lock_guard lock(server_.lock_);
      if (refused) {
        stored->push_back(false);
        continue;
      }
      const std::string to = one.subject.substr(5, one.subject.find('.', 5) - 5);  // lumo.<to>.
      server_.made(to);
      FakeLinkServer::Stream& stream = server_.streams_[to];
      if (stream.ids.insert(one.message_id).second) {
        stream.messages.push_back({one.subject, one.headers, std::string(one.body), home_});
      }
      stored->push_back(!server_.answers_lost);
    }
    return {messages.size(), stored};
  }
  std::expected<std::vector<bool>, LinkProblem> publish_finish(const Sending& sending,
                                                               std::chrono::milliseconds) override {
    const auto& stored = *static_cast<const std::vector<bool>*>(sending.state.get());
    if (!stored.empty() && std::ranges::find(stored, true) == stored.end()) {
      return std::unexpected(LinkProblem{server_.answers_lost ? "publishing: Timeout" : "publishing: Permissions Violation",
                                         !server_.answers_lost});
    }
    return stored;
  }

  std::expected<std::vector<ArrivedMessage>, LinkProblem> fetch(int batch, std::chrono::milliseconds) override {
    const std::lock_guard lock(server_.lock_);
    if (!server_.streams_.contains(home_) || !server_.consumers_.contains(home_)) {
      return std::unexpected(LinkProblem{"fetching from home-" + home_ + ": the server answered 503 No Responders"});
    }
    FakeLinkServer::Stream& stream = server_.streams_[home_];
    FakeLinkServer::Consumer& consumer = server_.consumers_[home_];
    std::vector<ArrivedMessage> arrived;
    const auto deliver = [&](std::size_t index) {
      const FakeLinkServer::Kept& kept = stream.messages[index];
      auto held = std::make_shared<Held>(Held{kept.body, index});
      ArrivedMessage one;
      one.subject = kept.subject;
      one.body = held->body;
      one.headers = kept.headers;
      one.deliveries = ++consumer.pending[index];
      one.handle = held;
      arrived.push_back(std::move(one));
    };
    while (std::ssize(arrived) < batch && !consumer.again.empty()) {
      const std::size_t index = consumer.again.front();
      consumer.again.pop_front();
      if (consumer.pending.contains(index)) deliver(index);
    }
    while (std::ssize(arrived) < batch && consumer.next < stream.messages.size()) deliver(consumer.next++);
    return arrived;
  }
  std::expected<void, LinkProblem> acknowledge(const ArrivedMessage& message) override {
    const std::lock_guard lock(server_.lock_);
    const auto consumer = server_.consumers_.find(home_);
    if (consumer == server_.consumers_.end()) return {};  // lost with the store: nobody answers
    if (consumer->second.pending.erase(static_cast<const Held*>(message.handle.get())->index) != 0) {
      ++consumer->second.acknowledged;
    }
    return {};
  }

  std::expected<Backlog, LinkProblem> backlog() override {
    const std::lock_guard lock(server_.lock_);
    const FakeLinkServer::Consumer& consumer = server_.consumers_[home_];
    return Backlog{server_.streams_[home_].messages.size() - consumer.next, consumer.pending.size()};
  }
  bool connected() const override { return true; }
  std::string server() const override { return "fake://server"; }
  std::expected<std::optional<PresenceEntry>, LinkProblem> presence_of(std::string_view home) override {
    const std::lock_guard lock(server_.lock_);
    const auto found = server_.presence_.find(std::string(home));
    if (found == server_.presence_.end()) return std::nullopt;
    return PresenceEntry{found->second, server_.revisions_[found->first]};
  }
  std::expected<std::optional<std::uint64_t>, LinkProblem> put_presence(std::string_view home, std::string_view value,
                                                                        std::uint64_t last) override {
    if (server_.before_presence_write) std::exchange(server_.before_presence_write, nullptr)();
    const std::lock_guard lock(server_.lock_);
    const std::string key(home);
    const bool there = server_.presence_.contains(key);
    if (there ? server_.revisions_[key] != last : last != 0) return std::nullopt;
    server_.presence_[key] = std::string(value);
    server_.revisions_[key] = ++server_.presence_revision_;
    return server_.revisions_[key];
  }
  std::expected<std::vector<std::pair<std::string, std::string>>, LinkProblem> read_presence() override {
    const std::lock_guard lock(server_.lock_);
    return std::vector<std::pair<std::string, std::string>>(server_.presence_.begin(), server_.presence_.end());
  }

 private:
  struct Held {
    std::string body;
    std::size_t index;
  };
  FakeLinkServer& server_;
  std::string home_;
};

}  // namespace lumo::testing_support
