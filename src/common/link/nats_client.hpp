#pragma once

// The connection of a linked home to its NATS JetStream server: the one
// place that speaks to the client library. Mail travels on subjects
// lumo.<to home>.<perch>.<from home>. Each home's mail waits in a stream of
// its own, "LUMO-<home>" with the subjects lumo.<home>.>, made by the home's
// link or by the first link that sends to it; the home reads it through one
// durable pull consumer, "home-<name>". A server that still holds the one
// stream "LUMO" of every home's mail (subjects lumo.>) is used that way.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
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

// One message as it arrived from the server, until it is acknowledged.
struct ArrivedMessage {
  std::string subject;
  std::string_view body;         // within `handle`
  std::shared_ptr<void> handle;  // the client library's message
  // The first value of the header `key`; empty when it has none.
  std::string header(std::string_view key) const;
  bool has_header(std::string_view key) const;
};

// One message to publish: `message_id` makes a second publish of it within
// the duplicate window a no-op.
struct Publication {
  std::string subject;
  std::vector<std::pair<std::string, std::string>> headers;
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
  // Connects as the settings' home, with their address, credentials and TLS.
  static std::expected<LinkClient, LinkProblem> connect(const LinkSettings& settings,
                                                        std::chrono::milliseconds timeout);
  LinkClient(LinkClient&&) noexcept;
  LinkClient& operator=(LinkClient&&) noexcept;
  ~LinkClient();

  // Makes this home's stream when it is missing (the server's account may
  // forbid it), and checks that it holds this home's subjects and no others;
  // on a server holding the shared stream, uses that one from then on.
  std::expected<void, LinkProblem> ensure_stream();
  // Binds this home's durable consumer, making it when missing.
  std::expected<void, LinkProblem> subscribe();
  // Publishes them all without waiting in between, then waits at most `wait`
  // for the server's answers: for each, in order, whether the server has it.
  // A receiving home's stream is made first when it is missing, so that mail
  // waits for a home that has never linked; each message is stored only in
  // its receiving home's stream.
  std::expected<std::vector<bool>, LinkProblem> publish_all(const std::vector<Publication>& messages,
                                                            std::chrono::milliseconds wait);
  // publish_all in two steps, so that more can go out while the server
  // answers: publish_start sends them all without waiting, publish_finish
  // waits at most `wait` for the server's answers to them.
  struct Sending {
    std::vector<std::string> ids;    // each message's, in order
    std::vector<std::string> homes;  // each message's receiving home
    std::vector<bool> sent;          // which went out
    std::shared_ptr<std::size_t> unanswered;
    std::optional<LinkProblem> failed;
    std::string first_subject;
  };
  Sending publish_start(const std::vector<Publication>& messages);
  std::expected<std::vector<bool>, LinkProblem> publish_finish(const Sending& sending,
                                                               std::chrono::milliseconds wait);
  // Up to `batch` messages, waiting at most `wait` for the first.
  std::expected<std::vector<ArrivedMessage>, LinkProblem> fetch(int batch, std::chrono::milliseconds wait);
  std::expected<void, LinkProblem> acknowledge(const ArrivedMessage& message);
  // Messages of this home's consumer not yet delivered, and delivered but
  // not yet acknowledged.
  struct Backlog {
    std::uint64_t waiting = 0;
    std::uint64_t unacknowledged = 0;
  };
  std::expected<Backlog, LinkProblem> backlog();
  bool connected() const;

  // Makes the presence bucket when it is missing.
  std::expected<void, LinkProblem> ensure_presence();
  std::expected<void, LinkProblem> put_presence(std::string_view home, std::string_view value);
  // Every home's entry: its name and value.
  std::expected<std::vector<std::pair<std::string, std::string>>, LinkProblem> read_presence();

 private:
  struct State;
  explicit LinkClient(std::unique_ptr<State> state);
  // The problem, marked refused when the server reported refusing a permission.
  LinkProblem explained(LinkProblem problem) const;
  // The stream that holds the mail of `home`.
  std::string stream_of(std::string_view home) const;
  std::unique_ptr<State> state_;
};

}  // namespace lumo
