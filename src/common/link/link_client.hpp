#pragma once

// What the link needs of the server that carries mail between homes:
// publish, fetch, acknowledge, and the presence of every home. The relay is
// written against this interface; nats_client.cpp speaks it to a NATS
// JetStream server, and the unit tests to a fake.
//
// Mail travels on subjects lumo.<to home>.<token>.<from home>. Each home's
// mail waits in a stream of its own, "LUMO-<home>" with the subjects
// lumo.<home>.>, made by the home's link or by the first link that sends to
// it; the home reads it through one durable pull consumer, "home-<name>".

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/link/link_settings.hpp"

namespace lumo {

inline constexpr std::string_view kHomeStreamPrefix = "LUMO-";
inline constexpr std::string_view kSharedLinkStream = "LUMO";
// The stream of `home`'s mail on a server without the shared stream.
std::string home_stream(std::string_view home);
// How long the stream keeps a message, and the window within which a second
// publish of the same message id is dropped by the server.
inline constexpr std::chrono::hours kLinkRetention{24 * 14};
inline constexpr std::chrono::minutes kLinkDuplicateWindow{20};
// How long the server waits for an acknowledgement before delivering again.
inline constexpr std::chrono::seconds kLinkAckWait{10};
// How many messages the server delivers to a home's consumer before it
// waits for their acknowledgements.
inline constexpr int kLinkMaxUnacknowledged = 1000;

// Each linked home keeps one entry in this key-value bucket, under its name:
// its perches as `list --json` shows them, and when it wrote them. Entries
// live a day after their last update.
inline constexpr std::string_view kPresenceBucket = "lumo-presence";
inline constexpr std::chrono::hours kPresenceLifetime{24};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One message as it arrived from the server, until it is acknowledged.
struct ArrivedMessage {
  std::string subject;
  std::string_view body;         // within `handle`
  std::shared_ptr<void> handle;  // the transport's own message, which holds the body
  Headers headers;
  // How many times the server delivered it, this time included (1 when the
  // transport does not say).
  std::uint64_t deliveries = 1;
  // The first value of the header `key`; empty when it has none.
  std::string header(std::string_view key) const;
  bool has_header(std::string_view key) const;
};

// One message to publish: `message_id` makes a second publish of it within
// the duplicate window a no-op.
struct Publication {
  std::string subject;
  Headers headers;
  std::string_view body;
  std::string message_id;
};

struct LinkProblem {
  std::string message;
  // The server refused the credentials or a permission, or holds a stream
  // this home cannot use: trying again does not help.
  bool refused = false;
};

class LinkClient {
 public:
  virtual ~LinkClient() = default;

  // Makes this home's stream when it is missing (the server's account may
  // forbid it), and checks that it holds this home's subjects and no others;
  // true when it was missing.
  virtual std::expected<bool, LinkProblem> ensure_stream() = 0;
  // Binds this home's durable consumer, making it when missing; true when
  // it was missing.
  virtual std::expected<bool, LinkProblem> subscribe() = 0;

  // Publishing in two steps, so that more can go out while the server
  // answers: publish_start sends them all without waiting in between,
  // publish_finish waits at most `wait` for the server's answers to them:
  // for each, in order, whether the server has it. A receiving home's stream
  // is made first when it is missing, so that mail waits for a home that has
  // never linked; each message is stored only in its receiving home's stream.
  struct Sending {
    std::size_t count = 0;
    std::shared_ptr<void> state;  // the transport's
  };
  virtual Sending publish_start(const std::vector<Publication>& messages) = 0;
  virtual std::expected<std::vector<bool>, LinkProblem> publish_finish(const Sending& sending,
                                                                       std::chrono::milliseconds wait) = 0;
  std::expected<std::vector<bool>, LinkProblem> publish_all(const std::vector<Publication>& messages,
                                                            std::chrono::milliseconds wait) {
    return publish_finish(publish_start(messages), wait);
  }

  // When the stream that holds `home`'s mail was made (the server's clock,
  // nanoseconds), making it when it is missing; a stream made anew (a server
  // that lost its store) answers another time. kStreamUnknown (outbox.hpp)
  // when this home may not ask.
  virtual std::expected<std::int64_t, LinkProblem> stream_made(std::string_view home) = 0;

  // Up to `batch` messages of this home's consumer, waiting at most `wait`
  // for the first.
  virtual std::expected<std::vector<ArrivedMessage>, LinkProblem> fetch(int batch,
                                                                        std::chrono::milliseconds wait) = 0;
  // Done with: the server delivers it no more.
  virtual std::expected<void, LinkProblem> acknowledge(const ArrivedMessage& message) = 0;

  // Messages of this home's consumer not yet delivered, and delivered but
  // not yet acknowledged.
  struct Backlog {
    std::uint64_t waiting = 0;
    std::uint64_t unacknowledged = 0;
  };
  virtual std::expected<Backlog, LinkProblem> backlog() = 0;
  virtual bool connected() const = 0;
  // The server this connection reached.
  virtual std::string server() const = 0;

  // Presence: each home's entry in kPresenceBucket. The entry's revision
  // lets one link hold a name: put_presence writes only over the revision
  // `last` (0: only where `home` has no entry) and answers the new one, or
  // none when the entry is no longer at `last` (another link wrote it).
  struct PresenceEntry {
    std::string value;
    std::uint64_t revision = 0;
  };
  virtual std::expected<std::optional<PresenceEntry>, LinkProblem> presence_of(std::string_view home) = 0;
  virtual std::expected<std::optional<std::uint64_t>, LinkProblem> put_presence(std::string_view home,
                                                                                std::string_view value,
                                                                                std::uint64_t last) = 0;
  // Every home's entry: its name and value.
  virtual std::expected<std::vector<std::pair<std::string, std::string>>, LinkProblem> read_presence() = 0;
};

// Makes a connection as the settings' home, waiting at most the time given.
using LinkConnector =
    std::function<std::expected<std::unique_ptr<LinkClient>, LinkProblem>(std::chrono::milliseconds timeout)>;

}  // namespace lumo
