#pragma once

// Groups of perches, kept in the zet home's `groups.json`: a name for a list
// of perch ids, so that one message can go to a whole team.
//
// The file is read as untrusted input (at most kMaxGroupsBytes, never through
// a link, never created by reading; anything else in its place, or a text that
// is not a valid groups document, is an error naming the file). Changes are a
// read, change and replace under a lock file beside it, so that two writers
// at once both land, and the file is written whole (readers see the old or
// the new one).
//
// Group names and members follow the perch id rule (check_perch_id); ids
// that differ only in the letter case of ASCII letters are one perch, and
// names that differ so are one group (`same_perch_id`). A group name does not
// begin with '@', which marks a group where a perch id could also stand.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/lumery.hpp"

namespace lumo {

// The largest groups file that is read, and so the largest written.
inline constexpr std::size_t kMaxGroupsBytes = 1024 * 1024;

struct Group {
  std::string name;
  std::vector<std::string> members;  // in the order they were added, each perch once

  bool operator==(const Group&) const = default;
};

// Succeeds when `name` can name a group: a valid perch id that does not
// begin with '@'. Otherwise the error says why, as a sentence without a full stop.
Result<void> check_group_name(std::string_view name);

// The groups of a groups document, by name in byte order. A member given
// twice (also in other letter case) is kept once, as first written. Errors
// (without the file's name): not JSON, not an object, `groups` not an object,
// a group given twice, a name or member that breaks the rules, a list that
// is not of strings.
Result<std::vector<Group>> parse_groups(std::string_view text);

// The document for `groups`, indented by two spaces and ending with a line feed.
std::string groups_text(std::span<const Group> groups);

// Every group in the home, by name; a missing file holds none.
Result<std::vector<Group>> load_groups(const Home& home);

// The group called `name` (in any letter case). Error: there is none.
Result<Group> find_group(const Home& home, std::string_view name);

// The member ids of the group called `name`, for sending to all of them.
// Errors: there is no such group, or it has no members.
Result<std::vector<std::string>> group_members(const Home& home, std::string_view name);

// What add_to_group did: the group as it is now, and which of the given ids
// were new to it (the rest were members already).
struct GroupAdded {
  Group group;
  std::vector<std::string> added;
  bool created = false;  // the group did not exist before
};

// Adds `members` to the group called `name`, making it when missing. A name
// or member in other letter case than the stored one is the stored one.
// Errors: a name or member that breaks the rules, no members given, an
// unusable groups file, the lock not had within seconds, a file that would
// grow beyond kMaxGroupsBytes, a failed write.
Result<GroupAdded> add_to_group(const Home& home, std::string_view name, std::span<const std::string> members);

// What remove_from_group did: the ids taken out (as they were stored), and
// the group as it is now (with no members when it is gone); `removed_group`
// when the group is gone.
struct GroupRemoved {
  Group group;
  std::vector<std::string> removed;
  bool removed_group = false;
};

// Takes `members` out of the group called `name`; without members, the
// whole group. A group left without members is removed. Nothing changes when
// any of `members` is not in the group (the error names them), or when there
// is no such group.
Result<GroupRemoved> remove_from_group(const Home& home, std::string_view name,
                                       std::span<const std::string> members);

}  // namespace lumo
