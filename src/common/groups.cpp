#include "common/groups.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

#include "common/perch.hpp"
#include "common/platform/file_lock.hpp"
#include "common/util/fs.hpp"
#include "common/util/json.hpp"
#include "common/util/words.hpp"

namespace lumo {
namespace {

// How long a writer waits for the others; each holds the lock for one read
// and one replace.
constexpr std::chrono::seconds kLockWait{5};

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

Error unusable(const fs::Path& path, std::string_view reason) {
  return Error{"the groups file " + fs::path_text(path) + " is not usable: " + std::string(reason)};
}

bool holds_perch(std::span<const std::string> ids, std::string_view id) {
  return std::ranges::any_of(ids, [&](const std::string& held) { return same_perch_id(held, id); });
}

std::vector<Group>::iterator find_in(std::vector<Group>& groups, std::string_view name) {
  return std::ranges::find_if(groups, [&](const Group& g) { return same_perch_id(g.name, name); });
}

Result<std::vector<std::string>> read_members(std::string_view name, const json::Value& list) {
  if (!list.is_array()) return fail("the group " + in_quotes(name) + " is not a list of perch ids");
  std::vector<std::string> members;
  for (const json::Value& element : list) {
    if (!element.is_string()) return fail("the group " + in_quotes(name) + " holds something other than a perch id");
    const auto& id = element.get_ref<const std::string&>();
    if (auto checked = check_perch_id(id); !checked) {
      return fail("the group " + in_quotes(name) + " holds " + in_quotes(id) + ", which is not a perch id: " +
                  checked.error().message);
    }
    if (!holds_perch(members, id)) members.push_back(id);
  }
  return members;
}

// The file's text; a missing file is none. Anything but a regular file is
// refused before it is opened.
Result<std::optional<std::string>> read_groups_file(const fs::Path& path) {
  switch (fs::kind(path)) {
    case fs::Kind::Absent: return std::nullopt;
    case fs::Kind::Link:
      return std::unexpected(Error{"the groups file " + fs::path_text(path) + " is a link, which lumo does not follow"});
    case fs::Kind::Directory:
    case fs::Kind::Other:
      return std::unexpected(Error{"the groups file " + fs::path_text(path) + " is not a regular file"});
    case fs::Kind::File: break;
  }
  auto text = fs::read_regular_file(path, kMaxGroupsBytes);
  if (!text) {
    return std::unexpected(Error{"cannot read the groups file (at most 1 MiB of JSON): " + text.error().message});
  }
  return std::optional<std::string>(std::move(*text));
}

Result<std::vector<Group>> load_from(const fs::Path& path) {
  TRY_ASSIGN(std::optional<std::string> text, read_groups_file(path));
  if (!text) return std::vector<Group>{};
  auto groups = parse_groups(*text);
  if (!groups) return std::unexpected(unusable(path, groups.error().message));
  return groups;
}

// Reads the groups, changes them with `change` and writes them back, all
// under the lock beside the file. `change` returns what the caller is told,
// or an error, after which nothing is written.
template <class Change>
auto change_groups(const Home& home, Change change) -> decltype(change(std::declval<std::vector<Group>&>())) {
  const fs::Path path = home.groups_path();
  TRY(create_home(home));
  auto lock = platform::FileLock::acquire(home.groups_lock_path(), std::chrono::steady_clock::now() + kLockWait);
  if (!lock) return std::unexpected(lock.error());
  TRY_ASSIGN(std::vector<Group> groups, load_from(path));
  auto told = change(groups);
  if (!told) return told;
  std::ranges::sort(groups, {}, &Group::name);
  const std::string text = groups_text(groups);
  if (text.size() > kMaxGroupsBytes) {
    return fail("the groups would take more than 1 MiB, the most the groups file " + fs::path_text(path) +
                " may hold; nothing was changed");
  }
  // Private as everything lumo makes in the home (its creation mask). Not
  // made owner-only here: wine cannot replace such a file afterwards.
  TRY(fs::replace_file(path, text, {.regular_only = true}));
  return told;
}

}  // namespace

Result<void> check_group_name(std::string_view name) {
  if (auto checked = check_perch_id(name); !checked) {
    return fail("group names follow the perch id rule, and " + checked.error().message);
  }
  if (name.starts_with('@')) return fail("a group name cannot begin with \"@\", which marks a group where an id stands");
  return {};
}

Result<std::vector<Group>> parse_groups(std::string_view text) {
  auto document = json::parse_document(text);
  if (!document) return fail("not JSON: " + document.error().message);
  if (!document->is_object()) return fail("not a JSON object");
  auto listed = json::ObjectReader(*document).member("groups");
  if (!listed) return std::unexpected(listed.error());
  std::vector<Group> groups;
  if (*listed == nullptr) return groups;
  if (!(*listed)->is_object()) return fail("`groups` is not an object of group names");
  for (const auto& [name, list] : (*listed)->items()) {
    if (list.is_binary()) return fail("the group " + in_quotes(name) + " is given twice");
    if (auto checked = check_group_name(name); !checked) {
      return fail(in_quotes(name) + " cannot name a group: " + checked.error().message);
    }
    if (const auto same = find_in(groups, name); same != groups.end()) {
      return fail("the groups " + in_quotes(same->name) + " and " + in_quotes(name) +
                  " differ only in letter case, and so are one group given twice");
    }
    TRY_ASSIGN(std::vector<std::string> members, read_members(name, list));
    groups.push_back({name, std::move(members)});
  }
  return groups;
}

std::string groups_text(std::span<const Group> groups) {
  json::Editable listed = json::Editable::object();
  for (const Group& group : groups) listed[group.name] = group.members;
  json::Editable document = json::Editable::object();
  document["groups"] = std::move(listed);
  return document.dump(2, ' ', false, json::Editable::error_handler_t::replace) + "\n";
}

Result<std::vector<Group>> load_groups(const Home& home) { return load_from(home.groups_path()); }

Result<Group> find_group(const Home& home, std::string_view name) {
  TRY_ASSIGN(std::vector<Group> groups, load_groups(home));
  const auto found = find_in(groups, name);
  if (found == groups.end()) return fail("no group named " + in_quotes(name));
  return std::move(*found);
}

Result<std::vector<std::string>> group_members(const Home& home, std::string_view name) {
  TRY_ASSIGN(Group group, find_group(home, name));
  if (group.members.empty()) return fail("the group " + in_quotes(group.name) + " has no members");
  return std::move(group.members);
}

Result<GroupAdded> add_to_group(const Home& home, std::string_view name, std::span<const std::string> members) {
  TRY(check_group_name(name));
  if (members.empty()) return fail("a group is given at least one perch id to add");
  for (const std::string& id : members) {
    if (auto checked = check_perch_id(id); !checked) {
      return fail(in_quotes(id) + " is not a perch id: " + checked.error().message);
    }
  }
  return change_groups(home, [&](std::vector<Group>& groups) -> Result<GroupAdded> {
    GroupAdded report;
    auto group = find_in(groups, name);
    if (group == groups.end()) {
      groups.push_back({std::string(name), {}});
      group = std::prev(groups.end());
      report.created = true;
    }
    for (const std::string& id : members) {
      if (holds_perch(group->members, id)) continue;
      group->members.push_back(id);
      report.added.push_back(id);
    }
    report.group = *group;
    return report;
  });
}

Result<GroupRemoved> remove_from_group(const Home& home, std::string_view name,
                                       std::span<const std::string> members) {
  TRY(check_group_name(name));
  for (const std::string& id : members) {
    if (auto checked = check_perch_id(id); !checked) {
      return fail(in_quotes(id) + " is not a perch id: " + checked.error().message);
    }
  }
  return change_groups(home, [&](std::vector<Group>& groups) -> Result<GroupRemoved> {
    const auto group = find_in(groups, name);
    if (group == groups.end()) return fail("no group named " + in_quotes(name));
    std::vector<std::string> absent;
    for (const std::string& id : members) {
      if (!holds_perch(group->members, id)) absent.push_back(in_quotes(id));
    }
    if (!absent.empty()) {
      return fail(words::listed(absent) + (absent.size() == 1 ? " is" : " are") + " not in the group " +
                  in_quotes(group->name) + "; nothing was removed");
    }
    GroupRemoved report;
    if (members.empty()) {
      report.group = {group->name, {}};
      report.removed = group->members;
      report.removed_group = true;
      groups.erase(group);
      return report;
    }
    std::erase_if(group->members, [&](const std::string& id) {
      if (!holds_perch(members, id)) return false;
      report.removed.push_back(id);
      return true;
    });
    report.group = *group;
    if (group->members.empty()) {
      report.removed_group = true;
      groups.erase(group);
    }
    return report;
  });
}

}  // namespace lumo
