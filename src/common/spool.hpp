#pragma once

// The spool of a perch: `spool.db` in the perch directory, holding the
// messages for that perch. Senders add the messages they could not hand to
// the agent directly; a listening `lumo` adds every message it receives
// before confirming it. Readers claim, mark delivered and drain rows.
//
// `delivered` is 0 while a message waits and 1 once a reader has shown it. A
// reader that has claimed a row but not yet shown it writes minus its pid
// there: no other reader takes the row meanwhile, and a claim whose reader
// has died returns to waiting at the next claim, so a crash between claiming
// and showing loses nothing.
//
// Every operation is given a Spool, the handle of one perch's spool, and
// opens its connection through it: an operation, and a process that reads
// and writes the spool again and again, opens it once. Queueing creates the
// perch directory and the spool when they are missing; counting, draining
// and peeking never create anything. A perch directory that is a symbolic
// link (or sits in a parent perch that is one) is refused: its spool would
// be written outside the lumery.
//
// This file holds the spool's file, its opening and the handle that keeps
// it open; the queue (spool_queue.hpp), the conversation records
// (spool_records.hpp) and the summaries for a view of the home
// (spool_summary.hpp) have files of their own, included at the end.

#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/deadline.hpp"
#include "common/envelope.hpp"
#include "common/error.hpp"
#include "common/util/fs.hpp"
#include "common/util/sqlite.hpp"

namespace lumo {

// The spool's file in the perch directory, and the marker a sender writes
// beside it after queueing (a reader that takes every message removes it).
inline constexpr std::string_view kSpoolName = "spool.db";
inline constexpr std::string_view kHasMessagesName = ".has-messages";

struct SpoolStats {
  std::int64_t message_count;  // every row, delivered or expired or not
  std::int64_t body_size;      // sum of the bodies' lengths in characters
};

// A configured connection to the spool of `perch_dir`, with the table brought
// up to the current layout.
Result<sqlite::Database> open_spool(const fs::Path& perch_dir, const Deadline& deadline = Deadline::none());

// The spool of one perch, for one operation or kept across many (a
// following reader and its receiver): each open and close of a spool in
// write-ahead mode costs a checkpoint and the creation and removal of two
// files. The connection is opened when first needed, and opened again when
// the file was removed or renamed away since. A handle made on the spot
// for one call opens nothing until that call needs it. It is used from one
// thread at a time. While it lives, the process counts the spool as held
// (see held_by_this_process).
class Spool {
 public:
  explicit Spool(fs::Path perch_dir);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  const fs::Path& dir() const { return dir_; }

  // The connection, opened as open_spool does, its waits for locks within
  // `deadline` until told again.
  Result<sqlite::Database*> database(const Deadline& deadline = Deadline::none());
  // The same for reading a spool that may not be there: then null, and
  // nothing is created.
  Result<sqlite::Database*> existing(const Deadline& deadline = Deadline::none());

 private:
  fs::Path dir_;
  std::optional<sqlite::Database> db_;
};

// Whether a Spool of this process keeps the spool of `perch_dir` open.
// The files of such a spool are never opened apart from SQLite by this
// process: closing them would end the locks of the held connection (on
// POSIX systems a process's locks on a file end with any of its
// descriptors of that file), and another process would take the spool for
// unused and rebuild its log index under that connection.
bool held_by_this_process(const fs::Path& perch_dir);

struct SpoolMessage {
  std::int64_t id = 0;  // the row's number in this spool
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;  // seconds since the Unix epoch
  Envelope envelope = {};       // an empty id: the row was written without one
  std::int64_t acknowledged_ms = 0;  // when the receiver acknowledged it; 0: not
};

// Whole seconds since the Unix epoch, the fraction dropped. A clock set before
// the epoch cannot date a message: that is the fatal error "System clock
// before UNIX epoch", which the queueing and counting operations pass on.
// The clock is read in seconds (utc_now_seconds), so a clock past 2262 gives
// its true count rather than a nanosecond count wrapped round to before 1970.
Result<std::int64_t> now_unix_seconds();
Result<std::int64_t> unix_seconds(std::chrono::system_clock::time_point when);
Result<std::int64_t> unix_seconds(std::chrono::sys_seconds when);

// Milliseconds since the Unix epoch, as a claim, an acknowledgement or a
// sending time is stamped (negative for a clock set before it).
std::int64_t now_unix_ms();

}  // namespace lumo

#include "common/spool_queue.hpp"
#include "common/spool_records.hpp"
#include "common/spool_summary.hpp"
