#include "lumo/host/hook.hpp"

#include <chrono>
#include <sstream>
#include <cstdint>
#include <vector>

#include "common/host_process.hpp"
#include "common/inbox.hpp"
#include "common/lumery.hpp"
#include "common/membership.hpp"
#include "common/perch.hpp"
#include "common/platform/env.hpp"
#include "common/session_cache.hpp"
#include "common/util/fs.hpp"
#include "common/util/json.hpp"
#include "common/util/utc_time.hpp"

namespace lumo {
namespace {

constexpr std::size_t kMaxSlug = 24;
constexpr int kMaxCounter = 50;

std::optional<std::string> string_member(const json::Value& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool has_control_characters(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string hex_digest(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a: stable across builds and platforms
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (int shift = 60; shift >= 0; shift -= 4) hex += kDigits[(hash >> shift) & 0xf];
  return hex;
}

std::string project_slug(std::string_view name) {
  std::string slug;
  for (unsigned char c : name) {
    if (slug.size() >= kMaxSlug) break;
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum) {
      slug += static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      slug += static_cast<char>(c - 'A' + 'a');
    } else if (!slug.empty() && slug.back() != '-') {
      slug += '-';
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug.empty() ? "session" : slug;
}

// A perch id is free for this session when nothing is there, or the record
// there belongs to this session.
bool free_for(std::string_view id, std::string_view session_id) {
  auto dir = resolve_perch_dir(id);
  if (!dir) return false;
  if (!fs::exists(*dir) && !fs::is_symlink(*dir)) return true;
  auto record = read_info_json(*dir);
  return record && record->session_id == session_id;
}

void write_messages(std::ostream& out, std::string_view id, const std::vector<SpoolMessage>& messages) {
  out << "lumo: " << messages.size() << (messages.size() == 1 ? " new message" : " new messages")
      << " for perch \"" << id << "\":\n";
  for (const auto& m : messages) {
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(m.created_at));
    out << "[" << utc_time_text(when) << "] from " << m.from_id << ":\n";
    std::string_view body = m.body;
    for (;;) {
      const auto end = body.find('\n');
      out << "  " << body.substr(0, end) << "\n";
      if (end == std::string_view::npos) break;
      body.remove_prefix(end + 1);
    }
  }
  out << "Answer with: lumo send <perch-id> \"text\"\n";
}

std::string quoted_for_shell(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The perch of a session that has started before; none when it never joined.
struct SessionPerch {
  std::string id;
  fs::Path dir;
};

Result<std::optional<SessionPerch>> session_perch(const HookPayload& payload) {
  auto id = cached_perch_id(payload.session_id);
  if (!id) return std::optional<SessionPerch>();
  auto dir = resolve_perch_dir(*id);
  if (!dir) return std::unexpected(dir.error());
  if (perch_dir_is_link(*dir)) return fail("the perch directory of " + *id + " is a link");
  return std::optional<SessionPerch>(SessionPerch{*id, *dir});
}

const fs::Path kIdleMarker = ".idle-ready";

std::string context_text(std::string_view id, const HookPayload& payload, const fs::Path& dir) {
  std::string text = "lumo: this session is perch \"" + std::string(id) + "\" on this machine's agent message bus";
  text += payload.source == "startup" || payload.source.empty() ? ".\n" : " (the same perch as before the " + payload.source + ").\n";
  std::vector<std::string> online;
  if (auto perches = list_perches()) {
    for (const auto& perch : *perches) {
      if (perch.id != id && perch_is_live(perch.dir)) online.push_back(perch.id);
    }
  }
  if (online.empty()) {
    text += "No other agent is online.\n";
  } else {
    text += "Online: ";
    for (std::size_t i = 0; i < online.size(); ++i) text += (i > 0 ? ", " : "") + online[i];
    text += ".\n";
  }
  const auto waiting = peek_unread(dir);
  const std::size_t count = waiting ? waiting->size() : 0;
  text += std::to_string(count) + (count == 1 ? " message waits" : " messages wait") + " for you.\n";
  text += "Read your messages: lumo inbox\n";
  text += "Answer or write to an agent: lumo send <perch-id> \"text\"\n";
  return text;
}

std::string session_start(const HookPayload& payload, std::ostream& out) {
  if (auto home = init_home(); !home) return home.error().message;
  std::optional<std::string> id = cached_perch_id(payload.session_id);
  if (!id) {
    const auto cwd = fs::to_path(payload.cwd.value_or(""));
    id = new_session_perch_id(fs::name_text(cwd.has_filename() ? cwd : cwd.parent_path()), payload.session_id);
  }
  const std::uint32_t host = find_host_pid();
  if (host == 0) return "cannot find the host process";
  JoinRequest request;
  request.id = *id;
  request.state = PerchState::Live;
  request.mode = "claude-code";
  request.pid = host;
  request.session_id = payload.session_id;
  request.cwd = payload.cwd;
  auto dir = join_perch(request);
  if (!dir) return dir.error().message;
  fs::remove_file(*dir / kIdleMarker);
  std::string problem;
  if (auto recorded = record_session(payload.session_id, *id); !recorded) problem = recorded.error().message;
  if (const auto env_file = platform::env_var("CLAUDE_ENV_FILE"); env_file && !env_file->empty()) {
    const std::string lines = "export LUMO=" + quoted_for_shell(*id) + "\nexport LIVE=" + std::to_string(host) + "\n";
    if (auto appended = fs::append_file(fs::to_path(*env_file), lines); !appended && problem.empty())
      problem = appended.error().message;
  }
  out << context_text(*id, payload, *dir);
  return problem;
}

std::string user_prompt_submit(const HookPayload& payload, std::ostream& out) {
  auto perch = session_perch(payload);
  if (!perch) return perch.error().message;
  if (!*perch) return {};
  fs::remove_file((*perch)->dir / kIdleMarker);
  auto shown = take_unread((*perch)->dir, [&](const std::vector<SpoolMessage>& messages) {
    write_messages(out, (*perch)->id, messages);
    out.flush();
    return static_cast<bool>(out);
  });
  return shown ? std::string() : shown.error().message;
}

std::string stop(const HookPayload& payload, std::ostream& out) {
  auto perch = session_perch(payload);
  if (!perch) return perch.error().message;
  if (!*perch) return {};
  const fs::Path& dir = (*perch)->dir;
  if (!payload.stop_hook_active) {
    auto waiting = peek_unread(dir);
    if (waiting && !waiting->empty()) {
      auto shown = take_unread(dir, [&](const std::vector<SpoolMessage>& messages) {
        std::ostringstream reason;
        write_messages(reason, (*perch)->id, messages);
        json::Value decision{{"decision", "block"}, {"reason", reason.str()}};
        out << decision.dump(-1, ' ', false, json::Value::error_handler_t::replace) << "\n";
        out.flush();
        return static_cast<bool>(out);
      });
      if (!shown) return shown.error().message;
      if (*shown > 0) return {};
    }
  }
  if (auto marked = fs::write_file(dir / kIdleMarker, ""); !marked) return marked.error().message;
  return {};
}

std::string session_end(const HookPayload& payload) {
  auto perch = session_perch(payload);
  if (!perch) return perch.error().message;
  if (!*perch) return {};
  fs::remove_file((*perch)->dir / kIdleMarker);
  auto left = leave_perch((*perch)->id);
  return left ? std::string() : left.error().message;
}

}  // namespace

Result<HookPayload> parse_hook_payload(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail("the hook input is not JSON");
  if (!value->is_object()) return fail("the hook input is not a JSON object");
  HookPayload payload;
  auto session = string_member(*value, "session_id");
  if (!session || session->empty() || has_control_characters(*session))
    return fail("the hook input has no usable session_id");
  payload.session_id = std::move(*session);
  payload.cwd = string_member(*value, "cwd");
  payload.source = string_member(*value, "source").value_or("");
  const auto active = value->find("stop_hook_active");
  payload.stop_hook_active = active != value->end() && active->is_boolean() && active->get<bool>();
  return payload;
}

std::string new_session_perch_id(std::string_view project_dir_name, std::string_view session_id) {
  const std::string slug = project_slug(project_dir_name);
  const std::string digest = hex_digest(session_id);
  for (const std::size_t length : {4u, 8u}) {
    std::string id = slug + "-" + digest.substr(0, length);
    if (free_for(id, session_id)) return id;
  }
  const std::string base = slug + "-" + digest.substr(0, 8);
  for (int n = 2; n < kMaxCounter; ++n) {
    std::string id = base + "-" + std::to_string(n);
    if (free_for(id, session_id)) return id;
  }
  return base + "-" + digest.substr(8);
}

std::string run_hook(HookEvent event, std::string_view payload_text, std::ostream& out) {
  auto payload = parse_hook_payload(payload_text);
  if (!payload) return payload.error().message;
  switch (event) {
    case HookEvent::SessionStart: return session_start(*payload, out);
    case HookEvent::UserPromptSubmit: return user_prompt_submit(*payload, out);
    case HookEvent::Stop: return stop(*payload, out);
    case HookEvent::SessionEnd: return session_end(*payload);
  }
  return {};
}

}  // namespace lumo
