// The command-line row for groups of perches: `lumo group add`, `rm` and
// `list`, over the groups file of the zet home (common/groups).

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/groups.hpp"
#include "common/perch.hpp"
#include "common/util/display.hpp"
#include "lumo/cli/cli_command.hpp"

namespace lumo::cli {
namespace {

// Serves both the exact match and the spelling hint in define_group. A word added here also needs
// its own branch there: whatever is neither list nor add ends up in run_rm.
constexpr std::string_view kActions[] = {"add", "rm", "list"};

// The ids, each escaped for the terminal, joined with commas.
std::string shown_ids(std::span<const std::string> ids) {
  std::string text;
  for (const std::string& id : ids) {
    // An empty text means that no id has been written yet, so commas stand only between ids: alice
    // and bob give "alice, bob". No ids give an empty text, which is why group_line has its own
    // words for that case.
    if (!text.empty()) text += ", ";
    text += escape_for_terminal(id);
  }
  return text;
}

std::string group_line(const Group& group) {
  return escape_for_terminal(group.name) + ": " +
         (group.members.empty() ? std::string("(no members)") : shown_ids(group.members)) + "\n";
}

// The usage error for a group name or perch id that breaks the rules; none
// when all of them pass.
std::optional<int> refused_words(const Streams& io, const std::string* name, std::span<const std::string> ids) {
  // A null name means that none was given, as in a plain "group list". The name is checked before
  // the ids and the first failure ends the check, so one command reports one bad word. The int
  // returned is the exit code of an error already reported.
  if (name != nullptr) {
    if (auto checked = check_group_name(*name); !checked) {
      return usage_error(io, quoted_for_terminal(*name) + " cannot name a group: " + checked.error().message);
    }
  }
  for (const std::string& id : ids) {
    if (auto checked = check_perch_id(id); !checked) {
      return usage_error(io, quoted_for_terminal(id) + " is not a perch id: " + checked.error().message);
    }
  }
  return std::nullopt;
}

int run_add(const Streams& io, const std::string& name, std::span<const std::string> ids) {
  // Adding without perches is refused here, so "group add team" cannot make an empty group.
  if (ids.empty()) return usage_error(io, "group add needs a group name and at least one perch id");
  // The words are checked before the home is looked up, so a bad name or id leaves the groups file
  // untouched.
  if (auto refused = refused_words(io, &name, ids)) return *refused;
  auto home = command_home();
  if (!home) return report_error(io, home.error());
  auto added = add_to_group(*home, name, ids);
  if (!added) return report_error(io, added.error());
  const std::string group = quoted_for_terminal(added->group.name);
  const std::string members = shown_ids(added->group.members);
  // A new group is tested for first and announced with its full membership. After that, an empty
  // added list means that each perch given was a member before, which still counts as success.
  // Adding bob to a group of alice takes the last branch and names bob alone as added.
  if (added->created) {
    io.out << "made the group " << group << " of " << members << "\n";
  } else if (added->added.empty()) {
    io.out << "the group " << group << " already holds them all: " << members << "\n";
  } else {
    io.out << "added " << shown_ids(added->added) << " to the group " << group << ", which now holds " << members
           << "\n";
  }
  return flushed(io) ? kExitOk : kExitFailure;
}

// Unlike run_add, this accepts an empty id list, which asks for the whole group to be removed. A
// caller that loses the ids on the way here would therefore delete the group instead of getting a
// usage error.
int run_rm(const Streams& io, const std::string& name, std::span<const std::string> ids) {
  if (auto refused = refused_words(io, &name, ids)) return *refused;
  auto home = command_home();
  if (!home) return report_error(io, home.error());
  auto removed = remove_from_group(*home, name, ids);
  if (!removed) return report_error(io, removed.error());
  const std::string group = quoted_for_terminal(removed->group.name);
  // The request picks this wording, not removed_group, because no perches were named. The members
  // are listed only if the group had some, so a group without members does not end in a dangling
  // "of".
  if (ids.empty()) {
    io.out << "removed the group " << group;
    if (!removed->removed.empty()) io.out << " of " << shown_ids(removed->removed);
    io.out << "\n";
  } else if (removed->removed_group) {
    // Taking out the last members removes the group as well: "group rm team bob" on a group of bob
    // alone ends here, and there is no remaining membership to show.
    io.out << "removed " << shown_ids(removed->removed) << " from the group " << group
           << ", which had no members left and is gone\n";
  } else {
    io.out << "removed " << shown_ids(removed->removed) << " from the group " << group << ", which now holds "
           << shown_ids(removed->group.members) << "\n";
  }
  return flushed(io) ? kExitOk : kExitFailure;
}

// A null name lists all groups, otherwise just the one named.
int run_list(const Streams& io, const std::string* name, bool json) {
  if (auto refused = refused_words(io, name, {})) return *refused;
  auto home = command_home();
  if (!home) return report_error(io, home.error());
  // Both ways of looking up fill the same outcome, so one named group prints as a list of one and
  // the JSON keeps its shape.
  GroupListOutcome outcome;
  if (name != nullptr) {
    auto group = find_group(*home, *name);
    if (!group) return report_error(io, group.error());
    outcome.groups.push_back(std::move(*group));
  } else {
    auto groups = load_groups(*home);
    if (!groups) return report_error(io, groups.error());
    outcome.groups = std::move(*groups);
  }
  // Returns before the hint below, so a reader of JSON gets an empty list and not a sentence meant
  // for people.
  if (json) return print_json(io, outcome) ? kExitOk : kExitFailure;
  // Only a listing of all groups can be empty here, since a named group was either found or has
  // returned an error.
  if (outcome.groups.empty()) io.out << "no groups; make one with: lumo group add NAME PERCH...\n";
  for (const Group& group : outcome.groups) io.out << group_line(group);
  return flushed(io) ? kExitOk : kExitFailure;
}

// The action, the group name and the perch ids arrive in a single positional list, because how
// many words are allowed depends on the action; the handler splits and counts them itself.
Handler define_group(CLI::App& cmd) {
  struct Args {
    std::vector<std::string> words;
    bool json = false;
  };
  auto args = std::make_shared<Args>();
  cmd.add_option("words", args->words, "add, rm or list, then the group name and perch ids");
  cmd.add_flag("--json", args->json, "With list: print the groups as one line of JSON");
  return [args](const Streams& io) {
    const std::vector<std::string>& words = args->words;
    if (words.empty()) return usage_error(io, "group needs add, rm or list; run \"lumo help group\"");
    const std::string& action = words.front();
    if (std::ranges::find(kActions, action) == std::end(kActions)) {
      std::string text = "group has no action " + quoted_for_terminal(action);
      // The suggestion is added only when closest_word finds one; the list of valid actions
      // follows either way.
      if (auto near = closest_word(action, kActions)) text += " (did you mean \"" + std::string(*near) + "\"?)";
      return usage_error(io, text + "; it takes add, rm or list");
    }
    if (args->json && action != "list") return usage_error(io, "--json goes with group list only");
    // A view of the words after the action, valid because words is known not to be empty and args
    // outlives the call. For "rm team bob", rest holds team and bob, and ids below holds bob
    // alone.
    const std::span<const std::string> rest(words.begin() + 1, words.end());
    if (action == "list") {
      if (rest.size() > 1) return usage_error(io, "group list takes at most one group name");
      // The name is passed as a pointer into args->words, with null standing for no name.
      return run_list(io, rest.empty() ? nullptr : &rest.front(), args->json);
    }
    if (rest.empty()) return usage_error(io, "group " + action + " needs a group name");
    const std::span<const std::string> ids = rest.subspan(1);
    // Unknown actions and list have returned by now, so what is not add must be rm.
    return action == "add" ? run_add(io, rest.front(), ids) : run_rm(io, rest.front(), ids);
  };
}

}  // namespace

// The empty string keeps the place in which the status and ack rows describe $LUMO. Dropping it
// would move the exit codes into that position.
Command group_command() {
  return {"group",
          {"name groups of perches, to message a team at once",
           "group add [--] NAME PERCH...\n"
           "       lumo group rm [--] NAME [PERCH...]\n"
           "       lumo group list [--json] [--] [NAME]",
           "  add NAME PERCH...   add the perches to the group NAME, making it when missing\n"
           "  rm NAME [PERCH...]  take the perches out of the group; without perches, remove\n"
           "                      the whole group (a group left empty is removed too)\n"
           "  list [NAME]         show every group with its members, or the group NAME\n"
           "  --json              with list: {\"groups\": [{\"name\", \"members\"}]} on one line\n",
           "  lumo group add team alice bob\n"
           "  lumo group rm team bob\n"
           "  lumo group list --json\n",
           "",
           "  0  the group was changed or shown\n"
           "  1  no such group, a perch to remove is not in it, or the groups file could\n"
           "     not be read or written\n"
           "  2  usage error, including a name or id that breaks the perch id rule\n"},
          define_group};
}

}  // namespace lumo::cli
