#pragma once

// Everything about a perch, the directory an agent occupies in the lumery:
// its identifier and kind, where its directory is (flat, or nested under its
// parent), the record `info.json` its agent writes, whether the agent runs,
// and the enumeration of all perches.
//
// A command resolves each target once into a `Perch` (id, kind, directory)
// and hands that value down. Paths follow from identifiers alone; records and
// liveness are read from disk at the moment of the call, and nothing is kept.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/lumery.hpp"
#include "common/recorded_process.hpp"
#include "common/util/fs.hpp"
#include "common/util/json.hpp"

namespace lumo {

// --- Identifiers and kinds ---------------------------------------------------

// Succeeds when `id` can name a perch; otherwise the error says why, as a
// sentence without a full stop. A perch id is valid UTF-8 text, not empty, not "." or
// "..", and free of '/', '\', ':', NUL and control characters (C0, DEL, C1
// and the bidirectional marks, all that a terminal could be steered by), and
// of the characters Windows does not allow in file names: * ? < > | ".
// This is the one id rule: every command and every library call uses it.
//
// The rule is the same on every system, so that a home shared between them
// means the same there: an id is a file name, and Windows changes or takes
// some names. So an id also does not end with a dot or a space (Windows drops
// them), is not a device name of Windows (CON, PRN, AUX, NUL, COM1 to COM9,
// LPT1 to LPT9, COM¹ to COM³, LPT¹ to LPT³, CONIN$ and CONOUT$, in any
// letter case, alone or before a dot: "con.txt" and "Com1.log" name devices
// too), and is not one of the lumery's own names (`kLumeryOwnNames`, in any
// letter case, alone or followed by '-' or '.' and more, which covers the
// files kept beside them). Letter case is that of `same_perch_id`.
Result<void> check_perch_id(std::string_view id);
bool is_valid_perch_id(std::string_view id);

// True when `id` breaks the rule only by what it took in last (the
// characters * ? < > | " and the devices CONIN$ and CONOUT$), which earlier
// builds let through: a perch of such an id may be there already, and it
// can still be read, left and stopped (never taken, joined or sent to).
bool is_earlier_perch_id(std::string_view id);

// True when `a` and `b` name the same perch: their folds (`utf8::fold_case`,
// Unicode's simple uppercase mapping of the Basic Multilingual Plane) are
// equal, as the case-insensitive file systems of Windows compare names. The
// one fold every lookup, comparison and doctor check of ids applies, on
// every system, so that "ÉLODIE" reaches the perch "élodie" everywhere.
bool same_perch_id(std::string_view a, std::string_view b);

// "{parent}-w{digits}" with a non-empty parent (the last "-w" counts).
bool is_worker_name(std::string_view name);

enum class PerchKind { Self, Avel, Worker, Spine, Touch };

// The kind as written in messages: "Self_", "Avel", "Worker", "Spine", "Touch".
std::string_view perch_kind_name(PerchKind kind);

PerchKind classify_perch_id(std::string_view id);
// The parent named by an avel or worker id, when it is itself a valid id.
std::optional<std::string> infer_parent_id(std::string_view id, PerchKind kind);

// --- Paths -------------------------------------------------------------------

// The names a perch directory holds.
inline constexpr std::string_view kInfoName = "info.json";
inline constexpr std::string_view kReadyName = "ready";
inline constexpr std::string_view kPoisonName = "poison";
inline constexpr std::string_view kIdleReadyName = ".idle-ready";
inline constexpr std::string_view kWaiterName = ".waiter";  // names the session's current waiter
inline constexpr std::string_view kNestedName = "nested";
inline constexpr std::string_view kInboxName = "inbox";

fs::Path info_path(const fs::Path& perch_dir);
fs::Path ready_path(const fs::Path& perch_dir);

// One perch as a command resolved it: its id, its kind and its directory.
struct Perch {
  std::string id;
  PerchKind kind = PerchKind::Self;
  fs::Path dir;
};

// Where the perch of `id` is below the home's lumery: nested under its parent
// for avel and worker identifiers (the given parent, else the inferred one),
// flat otherwise. Where a directory of the id (or of the parent) is there
// under a name that is the same by `same_perch_id`, that name is used: the
// perch keeps the id it was first written with, and the resolved `id` says
// so. Otherwise the path follows from the ids alone.
// `fallback_note` is set only when an avel or worker identifier has no parent
// to nest under and the flat directory is used instead; the caller decides
// whether to show it.
struct PerchLocation {
  Perch perch;
  std::optional<std::string> fallback_note;
};
PerchLocation locate_perch(const Home& home, std::string_view id,
                           std::optional<std::string_view> parent_id = std::nullopt);

// The flat perch of `id` (never nested), its name resolved as `locate_perch`
// resolves one: the directory of the lumery that is the same id.
Perch locate_flat_perch(const Home& home, std::string_view id);

// Succeeds when the perch's directory is there. Otherwise the error says
// there is no such perch, and names the flat directory of a nesting id when
// one is there instead (a leftover the doctor reports), so the reader knows
// why a directory they can see is not the perch.
Result<void> require_perch_dir(const Home& home, const Perch& perch);

// Succeeds unless a directory beside the perch's own, or beside its parent
// perch's for a nested perch, is the same perch under a name that differs
// only in letter case (`same_perch_id`): where case is ignored the two would
// be one directory, so such an id is refused on every system. The error
// names the existing perch. A directory named exactly like the perch is the
// perch itself and no obstacle.
Result<void> check_no_case_variant(const Perch& perch);

// The flat directory of `id` in the lumery, and the directory of `id` nested
// under the perch of `parent_id`.
fs::Path flat_perch_dir(const Home& home, std::string_view id);
fs::Path nested_perch_dir(const Home& home, std::string_view parent_id, std::string_view id);

// The parent directory's final name is exactly "nested".
bool is_nested_path(const fs::Path& dir);
bool is_nested_avel_perch(const fs::Path& dir);
bool is_nested_worker_perch(const fs::Path& dir);

// --- The record ----------------------------------------------------------------

enum class PerchState { Listener, Capsule, Live, Avel, Spine, Touch, Working };

// The written word ("listener", ...), which is also the shown name in lower case.
std::string_view perch_state_word(PerchState state);
std::optional<PerchState> parse_perch_state(std::string_view word);

// A process id as recorded: a number, or a text that is not interpreted.
using PidValue = std::variant<std::uint32_t, std::string>;

struct ProjectHistoryEntry {
  std::string name;
  std::string branch;
  std::string first_seen;
  std::string last_seen;
};

// The perch record, kept in `info.json` of the perch directory.
struct InfoJson {
  std::string lumo_id;
  std::string started;
  std::string mode;
  PidValue pid;
  std::string session_id;
  PerchState state = PerchState::Listener;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> cwd;
  std::vector<ProjectHistoryEntry> project_history;
  // The system whose lumo wrote the record ("linux", "windows"); absent in
  // records of older writers, which count as this system's.
  std::optional<std::string> system;
};

// Strict reading of a whole record: unknown keys are ignored, a known key
// given twice, a missing required key or a value of the wrong type is an error.
Result<InfoJson> parse_info_json(std::string_view text);

// Reads `info.json` in `perch_dir` whole as UTF-8 text and parses it strictly.
Result<InfoJson> read_info_json(const fs::Path& perch_dir);

// Reads an element of `project_history`-style arrays with the reader of `object`.
Result<ProjectHistoryEntry> read_project_history_entry(const json::ObjectReader& reader);

// Lenient reading of the ids, for records that need not be valid: the top-level
// member as a non-negative whole number, reduced to its low 32 bits.
std::optional<std::uint32_t> read_pid(const fs::Path& perch_dir);
std::optional<std::uint32_t> read_parent_pid(const fs::Path& perch_dir);
std::optional<std::uint32_t> lenient_pid_member(std::string_view text, std::string_view key);

// --- Liveness ------------------------------------------------------------------

bool is_pid_alive(std::uint32_t pid);

// The recorded pid of a perch when it may be signalled: it runs, and it
// started no later than the record was last written (a process started since
// holds a recycled id and is not the perch's agent).
std::optional<std::uint32_t> stoppable_pid(const fs::Path& perch_dir);

// What the ready marker and the leniently read pids of a perch say, the first
// that holds in this order.
// A pid "runs" here by the rule of recorded_process, the record's time being
// the time `info.json` was last written: Runs or Unknown.
enum class PerchLiveness {
  NoReady,      // no ready marker
  PidAlive,     // the recorded pid runs
  ParentAlive,  // the pid is dead or not a number, and the parent pid runs
  NoPid,        // no numeric pid (text, absent, or no readable record), no live parent
  Dead,         // a numeric pid, dead, and no live parent
  OtherSystem,  // the record was written on another system sharing the home: its pids cannot be examined here
};

struct PerchProbe {
  PerchLiveness liveness = PerchLiveness::NoReady;
  std::optional<InfoJson> record;  // the strictly read record, when it is valid
};

// True when the record text names a system other than this one as its
// writer: its process ids belong to that system's process table.
bool written_on_other_system(std::string_view record_text);

// Reads `info.json` once and tests the ready marker and the recorded pids.
// Each command states its own rule over the answer.
PerchProbe probe_perch(const fs::Path& perch_dir);

// A perch is live when it has a ready file and a valid record whose pid is a
// live process, or is recorded as text. The parent pid plays no part.
bool perch_is_live(const fs::Path& perch_dir);

// Online: a ready marker, and a recorded pid that runs, a parent pid that
// runs, or no numeric pid at all. `send` calls such a target running and
// `list` shows it online.
bool is_online(PerchLiveness liveness);

// --- Enumeration ---------------------------------------------------------------

struct PerchEntry {
  std::string id;
  InfoJson info;
  fs::Path dir;
};

// Every flat perch and every perch one level down in a `nested` directory that
// has a readable record, in listing order, without the flat copies of nested ids.
std::vector<PerchEntry> list_perches(const Home& home);

// Directories directly in the lumery, each followed by the directories in its
// `nested` directory, in listing order.
std::vector<fs::Path> walk_perch_dirs(const fs::Path& lumery);

// The same walk, handing each directory to `visit` as it is found.
void for_each_perch_dir(const fs::Path& lumery, const std::function<void(fs::Path)>& visit);

}  // namespace lumo
