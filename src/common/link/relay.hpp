#pragma once

// The long-running side of a linked home: it publishes what the outbox holds,
// commits the mail that arrives for this home's perches to their spools
// (acknowledging each to the server only after the commit), and keeps the
// receipts of what this home sent.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>

#include "common/error.hpp"
#include "common/link/link_settings.hpp"
#include "common/link/bundle.hpp"
#include "common/link/link_client.hpp"
#include "common/link/outbox.hpp"
#include "common/lumery.hpp"
#include "common/spool.hpp"

namespace lumo {

struct RelayCounts {
  std::uint64_t published = 0;
  std::uint64_t stored = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t undeliverable = 0;
  std::uint64_t receipts = 0;
  std::uint64_t told = 0;  // receipts sent back for mail shown, acknowledged or expired here
};

inline constexpr std::chrono::seconds kLinkStallLimit{300};

// What the relay tells the person running it, and when it is to stop.
struct RelayHooks {
  std::function<void(const std::string&)> log;  // one line, not yet escaped
  std::function<bool()> stop;
  // This home's perches as `list --json` shows them, for the other homes'
  // `list --all-homes`; none when there is nothing to tell.
  std::function<std::optional<std::string>()> presence = {};
  // A link that could move no mail this long (no server, no consumer, no
  // spool or outbox it can write) stops with an error, so that a service
  // manager starts it again.
  std::chrono::seconds stall_limit = kLinkStallLimit;
};
// How often the link tells the other homes about this home's perches; an
// entry older than kPresenceStale is shown as not updated.
inline constexpr std::chrono::seconds kPresenceInterval{10};
inline constexpr std::chrono::seconds kPresenceStale{60};

// One home's entry in the presence bucket.
struct HomePresence {
  std::string home;
  std::int64_t updated_ms = 0;
  std::string list_json;  // the home's `list --json`
  std::string owner = {};  // which home wrote it (presence_owner); empty: a link that does not say
  std::string run = {};    // which run of that home's link wrote it; empty: a link that does not say
};
// Tells homes of one name apart: a digest of the host's name and the home's
// place, the same for every link run in that home.
std::string presence_owner(const Home& home);
std::string presence_value(std::string_view home, std::int64_t updated_ms, std::string_view list_json,
                           std::string_view owner, std::string_view run = {});
std::optional<HomePresence> parse_presence(std::string_view key, std::string_view value);

// Publishes the waiting mail of `outbox` in order, `limit` messages at a
// time, the messages for one home together in bundles, without waiting
// between bundles; the next go out while the server answers the last ones.
// Each leaves the outbox only after the server acknowledged its bundle.
// `writes` is held while the outbox is written: the link's threads take
// turns instead of waiting for each other's locks on the file.
// How often a sending link asks whether the receiving homes' streams were
// made anew (a server that lost its store) while mail it published to them
// is not yet stored there.
inline constexpr std::chrono::seconds kStreamLook{10};

class OutboxPublisher {
 public:
  OutboxPublisher(LinkClient& client, Outbox& outbox, std::string home, std::int64_t limit, std::mutex& writes,
                  BundleLimits bundles = {})
      : client_(client), outbox_(outbox), home_(std::move(home)), limit_(limit), writes_(writes), bundles_(bundles) {}
  OutboxPublisher(const OutboxPublisher&) = delete;
  OutboxPublisher& operator=(const OutboxPublisher&) = delete;
  ~OutboxPublisher() { (void)settle(); }

  struct Step {
    std::uint64_t published = 0;  // the server has them
    bool sent = false;            // messages went out that are not answered yet
    std::optional<Error> problem;
    // Homes whose stream the server made anew since their mail went out,
    // and how much of it, not stored there, is published again.
    std::vector<std::pair<std::string, std::int64_t>> again = {};
  };
  // Sends the next waiting messages, then settles the ones sent before them.
  // After a failure, or when the server did not take them all, nothing is
  // left unanswered, and what is still in the outbox goes again from the
  // oldest.
  Step step();
  // Waits for the answers to what went out.
  Step settle();

 private:
  // The mail of one receiving home published as one message.
  struct Bundle {
    std::string home;
    std::string body;
    std::string id;
    std::vector<std::size_t> mails;  // in InFlight::mails
  };
  std::vector<Bundle> bundles_of(const std::vector<OutgoingMail>& mails) const;
  struct InFlight {
    std::vector<OutgoingMail> mails;
    std::vector<Bundle> bundles;  // each published as one message
    LinkClient::Sending sending;
  };
  struct Settled {
    std::uint64_t published = 0;
    bool all = false;  // the server took every message
    std::optional<Error> problem;
  };
  Settled settle(InFlight& flight);
  // Asks when the streams of the homes in `homes` (and, every kStreamLook,
  // of every home that has mail published and not yet stored) were made;
  // what went into a stream made before the one there now is published
  // again.
  void look_at_streams(const std::vector<OutgoingMail>& mails, Step& step);

  LinkClient& client_;
  Outbox& outbox_;
  std::string home_;
  std::int64_t limit_;
  std::mutex& writes_;
  BundleLimits bundles_;
  // When each receiving home's stream was made, as last asked; mail for a
  // home is published only once that is known.
  std::map<std::string, std::int64_t, std::less<>> streams_;
  std::chrono::steady_clock::time_point next_look_ = {};
  std::optional<InFlight> in_flight_;
  std::int64_t after_row_ = 0;  // the last row that went out
};

// The messages a receipt from `from_home` says reached `state` (stored,
// delivered, acknowledged, expired): one line each, "<message id> <perch token>".
// Lines that name no message of a valid perch are left out.
std::vector<ArrivedReceipt> receipts_in(std::string_view body, std::string_view from_home, RemoteState state);

// Whether mail the link stored was shown to its agent or acknowledged is
// looked for when a program closes a file it wrote in the perch's directory,
// and otherwise every kProgressInterval (a program that keeps the spool
// open); that look reads only whether another program changed the spool.
// The watched mail of a spool no other program changed is read again only
// when the clock alone changes what it is to be told: when its first
// unshown message's time runs out (it is told expired), when mail is
// watched kProgressWatched (the stream's maximum age), and at the latest
// after kProgressAgain. A link with nothing to watch looks every
// kProgressIdle for receipts it could not send before.
inline constexpr std::chrono::milliseconds kProgressInterval{200};
inline constexpr std::chrono::minutes kProgressAgain{10};
inline constexpr std::chrono::seconds kProgressIdle{10};
inline constexpr std::chrono::hours kProgressWatched{14 * 24};

// Mail whose commit to its perch's spool failed comes again this many times
// in all (the server's acknowledgement wait apart), then goes back to its
// sender as undeliverable with the reason.
inline constexpr std::uint64_t kCommitTries = 3;

class Relay {
 public:
  // `outbox_writes` as for publish_waiting.
  Relay(const Home& home, const LinkSettings& settings, Outbox outbox, std::mutex& outbox_writes)
      : home_(home), settings_(settings), outbox_(std::move(outbox)), outbox_writes_(outbox_writes) {}

  // Handles messages of this home's subjects as they were fetched: mail for
  // its perches, alone or in bundles (committed per perch in one
  // transaction), receipts for mail it sent (recorded in one transaction).
  // Each message is acknowledged only once what it carries is committed
  // here: its mail stored, or refused, and kept for its sender to be told by
  // tell_progress; what was not is left for the server to bring again. The
  // first error is returned after the rest was handled.
  Result<void> take_all(LinkClient& client, const std::vector<ArrivedMessage>& messages);

  // take_all in two steps, so that the next batch can be stored while this
  // one's senders are noted: store_all stores the mail in the spools (and
  // records and acknowledges receipts); finish_taking keeps what was stored
  // and refused for tell_progress, then acknowledges the mail. One batch's
  // store_all runs at a time, and each finish_taking after its store_all.
  struct Taking;
  std::unique_ptr<Taking> store_all(LinkClient& client, const std::vector<ArrivedMessage>& messages);
  Result<void> finish_taking(LinkClient& client, const std::vector<ArrivedMessage>& messages, Taking& taking);

  // Tells the sending homes which mail take_all stored ("stored") or
  // refused (with the reason), and which of the mail stored here was since shown to
  // its agent (delivered), acknowledged, or not shown before its time ran
  // out (expired), each state once; mail that left its spool, or its perch,
  // or that was watched longer than kProgressWatched, is watched no longer.
  // `outbox` is a connection of the caller's thread; it may run beside
  // take_all. Answers the directories of the perches that hold watched mail.
  Result<std::vector<fs::Path>> tell_progress(LinkClient& client, Outbox& outbox);

  // A token that is stopped once take_all stores mail to be watched (or
  // `poke` is called) after this call.
  std::stop_token next_poke() {
    const std::lock_guard lock(poke_lock_);
    poke_ = std::stop_source();
    return poke_.get_token();
  }
  void poke() {
    const std::lock_guard lock(poke_lock_);
    poke_.request_stop();
  }

  RelayCounts counts() const {
    RelayCounts counts = counts_;
    counts.told = told_;
    return counts;
  }

 private:
  struct Mail {
    std::size_t carrier = 0;  // the fetched message it came in
    std::string from_home;
    std::string perch = {};
    std::string message_id = {};
    std::string reason = {};  // why it is undeliverable; empty when it goes to `dir`
    const fs::Path* dir = nullptr;  // in the batch's Places
    std::optional<QueuedMessage> queued = std::nullopt;
    bool failed = false;  // its commit failed, to be tried again
    bool no_perch = false;  // undeliverable because the perch is not in the home
  };
  using Places = std::map<std::string, std::optional<fs::Path>>;

 public:
  // A batch between store_all and finish_taking.
  struct Taking {
    std::vector<Mail> mails;
    Places places;  // where the mails' directories are kept
    std::vector<bool> carries;  // of each fetched message: it carries mail
    std::optional<Error> first_error;
    std::optional<Error> ended;  // the home went away: nothing is acknowledged
    // For each spool written, the serial of its last look then (0: none).
    std::map<const fs::Path*, std::uint64_t> looked_when_stored;
  };

 private:
  // The perch's directory, kept in `places` (whose entries stay where they
  // are while it lives); nullptr when there is none.
  const fs::Path* place_of(const std::string& perch, Places& places) const;
  Mail read_mail(std::size_t carrier, std::string_view token, std::optional<std::string> from_perch,
                 std::string_view envelope_line, std::string_view body, std::string_view from_home,
                 Places& places) const;
  // Tells the senders of mail taken since the last call that it was stored,
  // or why it was refused; what cannot be told now is told at a later call.
  Result<void> tell_taken(LinkClient& client, Outbox& outbox);
  Spool& held_spool(const fs::Path& dir);  // with spools_lock_ held
  void close_spools() {
    spools_.clear();
    looked_.clear();
  }
  std::vector<ArrivedReceipt> read_receipts(const ArrivedMessage& message, std::string_view from_home,
                                            bool dead) const;

  const Home& home_;
  const LinkSettings& settings_;
  Outbox outbox_;
  std::mutex& outbox_writes_;
  RelayCounts counts_;
  std::mutex spools_lock_;                 // held while spools_ and looked_ are used
  std::map<fs::Path, Spool> spools_;  // the perches' spools, open between batches
  // When tell_progress last read a spool's watched mail: what others had
  // changed in it then, and when it reads it again even without a change.
  struct Looked {
    std::int64_t changes = 0;
    std::chrono::steady_clock::time_point again;
    // Mail watched since, stored before this look and so not read by it,
    // though its changes were counted: it is read at the next look even
    // when nothing changed.
    std::vector<WatchedMail> fresh = {};
    std::uint64_t serial = 0;  // which look this was
  };
  std::map<fs::Path, Looked> looked_;
  std::uint64_t looks_ = 0;  // the serial of the last look
  std::atomic<std::uint64_t> told_{0};
  std::mutex poke_lock_;
  std::stop_source poke_;
};

// How the link stands, as `link status` and the doctor tell it: the outbox,
// whether the server answers, and what it holds for this home.
struct LinkHealth {
  std::int64_t outbox = 0;  // messages not yet published
  bool reachable = false;
  std::string connected;  // the server that answered
  std::optional<LinkClient::Backlog> backlog;  // none: the consumer is not there (or unreadable)
  std::string problem;                         // why something above is missing
};
LinkHealth link_health(const Home& home, const LinkConnector& connect);
std::int64_t outbox_waiting(const Home& home);

// Runs the link until `hooks.stop` says so: connects (again after a lost
// connection), makes the stream and this home's consumer when missing, and
// relays. Errors: the outbox cannot be opened, or the server refused the
// credentials or a permission (retrying would not help).
// `connect` makes each connection to the server.
Result<RelayCounts> run_link(const Home& home, const LinkSettings& settings, const LinkConnector& connect,
                             const RelayHooks& hooks);

}  // namespace lumo
