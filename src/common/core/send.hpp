#pragma once

// The send command: hands a text message to the agent of a perch, directly
// over a loopback connection when the agent has registered its address, and
// otherwise through the perch's spool. One message may go to several perches;
// it keeps one id for all of them, and the sender's perch records where it
// went (see SentRecord in common/spool.hpp).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/deadline.hpp"
#include "common/envelope.hpp"
#include "common/error.hpp"
#include "common/link/link_settings.hpp"
#include "common/lumery.hpp"
#include "common/message.hpp"
#include "common/perch.hpp"
#include "common/outcomes.hpp"
#include "common/spool.hpp"
#include "common/util/sqlite.hpp"

namespace lumo {

// How the message travelled; None when nothing was sent. Direct: the agent
// took the frame and keeps message ids; DirectPlain: an agent that keeps no
// ids took it (its receipt can only be unknown). Linked: committed to the
// outbox of the link, for a perch of another home.
enum class Delivery { None, Direct, DirectPlain, Spooled, Linked };

// The time a whole send may take, to every target: a store held by another
// writer, a listener that does not answer or takes the frame slowly fails
// it within this, with the reason.
inline constexpr std::chrono::seconds kSendLimit{8};

// The stores a process that sends again and again keeps open from one send
// to the next (the tool server), so that a send opens none of them anew: the
// registry, and the spools it wrote last (a few). Each is checked before it
// is used again: a spool whose perch directory is no longer a directory
// reached without a link, or whose file was removed or replaced, and a
// registry whose file is no longer a regular file reached so, are opened
// anew with every check of a first open. Used from one thread at a time.
class KeptStores {
 public:
  explicit KeptStores(fs::Path lumery);
  ~KeptStores();
  KeptStores(const KeptStores&) = delete;
  KeptStores& operator=(const KeptStores&) = delete;

  // The spool of the perch directory, kept.
  Spool& spool(const fs::Path& perch_dir);
  // The registry's connection, its waits for locks within `deadline`.
  Result<sqlite::Database*> registry(const Deadline& deadline);

  // A commit to a kept spool waits for the disk only here: this returns once
  // everything committed to the spools used since the last call is on the
  // disk. A send through these stores has stored its message only when this
  // returned; the caller answers it after that (several at once, when
  // several came together). An error: it may not be stored.
  Result<void> make_durable();

 private:
  struct Kept {
    std::unique_ptr<Spool> spool;
    bool written = false;  // used since the last make_durable
    bool deferred = false;  // its commits wait for the disk in make_durable only
  };
  struct Syncer;  // waits for the disk beside the caller
  fs::Path lumery_;
  std::vector<Kept> spools_;  // the one used last at the end
  std::optional<sqlite::Database> registry_;
  std::unique_ptr<Syncer> syncer_;
};

struct SendReport {
  SendOutcome outcome;
  Delivery delivery;
  // A line for standard error when the target's directory could not be
  // placed under its parent and the flat one was used.
  std::optional<std::string> note = std::nullopt;
  std::string message_id = {};  // the id the message went with; empty when nothing was sent
  std::optional<std::string> error = std::nullopt;  // why it could neither be delivered nor queued
  std::string queued_for = {};  // the other home, for Linked
};

// The outcome says what was known of the target before delivering (sent for a
// live agent, queued for one that was not), not how the message travelled.
// Errors: the home layout cannot be resolved, or the message could neither be
// written to the agent nor queued in its spool (the spool's error text).
// With `kept`, the stores are those it keeps.
Result<SendReport> send_with_report(const Home& home, std::string_view target, std::string_view sender,
                                    const Message& message, const Envelope& envelope,
                                    const Deadline& deadline = Deadline::after(kSendLimit),
                                    KeptStores* kept = nullptr);
// A body not yet checked, with a fresh envelope: a body the rule refuses is
// the error (see common/message.hpp).
Result<SendReport> send_with_report(const Home& home, std::string_view target, std::string_view sender,
                                    std::string_view body);

// One message to several perches.
struct SendRequest {
  std::vector<std::string> targets;
  std::string sender;  // a perch id, or empty
  Message message;
  Envelope envelope;   // a fresh id is given when it has none; sent_ms is set here
  // The home's link, when it has one: then PERCH@HOME of another home goes
  // to the link's outbox, and PERCH@<this home> is the local PERCH.
  std::optional<LinkSettings> link = std::nullopt;
  // When the whole send must be over: kSendLimit from the request's making.
  Deadline deadline = Deadline::after(kSendLimit);
  // The stores kept open across sends, when the caller keeps them.
  KeptStores* kept = nullptr;
};

// The recipients a send names: each id as given, `@NAME` for the members of
// a group (each perch once, however often it is named), or with `all` every
// perch with a record but the sender's. Errors are sentences: text that is
// not UTF-8, a group that is not there or a groups file that cannot be read.
Result<std::vector<std::string>> send_recipients(const Home& home, const std::vector<std::string>& named, bool all,
                                                 const std::string& sender);

// Sends to each target in turn (a failure for one does not stop the others:
// its report carries the error), then records in the sender's perch what was
// sent where, and marks the message answered, if any, acknowledged there.
// Errors: only what stops every target (a clock before the epoch).
Result<std::vector<SendReport>> send_to_each(const Home& home, SendRequest request);

// A perch with a ready file is alive when its recorded pid or parent pid runs,
// or when it records no numeric pid at all (the online rule).
bool target_alive(const Home& home, std::string_view target);

// Delivers the message: directly when the target's registered
// address is a loopback address, its registered process is alive, and the
// agent confirms the whole frame in time; else into the target's spool. A
// registered agent whose process is dead loses its registry entry.
Result<Delivery> deliver(const Home& home, const Perch& target, std::string_view sender, const Message& message,
                         const Envelope& envelope, const Deadline& deadline = Deadline::after(kSendLimit),
                         KeptStores* kept = nullptr);

}  // namespace lumo
