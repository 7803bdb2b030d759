#include "common/link/link_settings.hpp"

#include <algorithm>
#include <cctype>

#include "common/perch.hpp"
#include "common/platform/spawn.hpp"
#include "common/util/fs.hpp"
#include "common/util/json.hpp"

namespace lumo {
namespace {

constexpr std::size_t kMaxSettingsBytes = 64 * 1024;
constexpr std::size_t kMaxSecretBytes = 64 * 1024;
constexpr std::size_t kMaxHomeName = 64;

bool home_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The host part of a server address: what follows the scheme, up to the
// port; brackets of an IPv6 literal removed.
std::string server_host(std::string_view server) {
  const auto scheme = server.find("://");
  std::string_view rest = scheme == std::string_view::npos ? server : server.substr(scheme + 3);
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    return std::string(rest.substr(1, close == std::string_view::npos ? rest.size() - 1 : close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

Result<void> check_file_setting(const std::string& path, std::string_view what) {
  if (path.empty()) return {};
  if (!fs::to_path(path).is_absolute()) return fail(std::string(what) + " must be an absolute path");
  return {};
}

}  // namespace

fs::Path link_dir(const Home& home) { return home.root / "link"; }
fs::Path link_settings_path(const Home& home) { return link_dir(home) / "settings.json"; }
fs::Path link_outbox_path(const Home& home) { return link_dir(home) / "outbox.db"; }

Result<void> check_home_name(std::string_view name) {
  if (name.empty()) return fail("a home name cannot be empty");
  if (name.size() > kMaxHomeName) return fail("a home name has at most 64 characters");
  if (!std::ranges::all_of(name, home_name_char)) {
    return fail("a home name holds only lower-case letters a-z, digits, \"-\" and \"_\"");
  }
  return {};
}

std::string default_home_name() {
  std::string name;
  if (const auto host = platform::host_name()) {
    for (const char c : host->substr(0, host->find('.'))) {
      const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      name += home_name_char(lower) ? lower : '-';
    }
  }
  if (name.size() > kMaxHomeName) name.resize(kMaxHomeName);
  return check_home_name(name) ? name : std::string("home");
}

namespace {

// Whether `host` is an IPv4 address of 127.0.0.0/8, in dotted decimal.
bool is_ipv4_loopback(std::string_view host) {
  int parts = 0;
  for (std::size_t start = 0; start <= host.size();) {
    const auto dot = std::min(host.find('.', start), host.size());
    const std::string_view part = host.substr(start, dot - start);
    if (part.empty() || part.size() > 3 || !std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(part)) > 255 || (parts == 0 && part != "127")) {
      return false;
    }
    ++parts;
    start = dot + 1;
    if (dot == host.size()) break;
  }
  return parts == 4;
}

}  // namespace

std::vector<std::string> server_urls(std::string_view server) {
  std::vector<std::string> urls;
  for (std::size_t start = 0; start <= server.size();) {
    const auto comma = std::min(server.find(',', start), server.size());
    urls.emplace_back(server.substr(start, comma - start));
    start = comma + 1;
  }
  return urls;
}

bool is_loopback_server(std::string_view server) {
  const std::string host = server_host(server);
  return is_ipv4_loopback(host) || host == "::1" || host == "localhost";
}

bool uses_tls(const LinkSettings& settings) {
  return settings.server.starts_with("tls://") || !settings.tls_ca.empty();
}

Result<void> check_link_settings(const LinkSettings& settings) {
  TRY(check_home_name(settings.name));
  const std::vector<std::string> urls = server_urls(settings.server);
  const std::string_view scheme = settings.server.starts_with("tls://") ? "tls://" : "nats://";
  for (const std::string& url : urls) {
    const std::string_view server = url;
    if (!server.starts_with("nats://") && !server.starts_with("tls://")) {
      return fail("the server address must begin with nats:// or tls://, as in nats://127.0.0.1:4222 (several "
                  "servers of one cluster: separated by commas)");
    }
    if (!server.starts_with(scheme)) return fail("the servers of a link all use nats://, or all use tls://");
    if (server_host(server).empty()) return fail("the server address " + url + " names no host");
    if (std::ranges::any_of(server, [](char c) { return static_cast<unsigned char>(c) <= ' '; })) {
      return fail("the server address cannot hold spaces or control characters");
    }
    if (server.find('@') != std::string_view::npos) {
      return fail("the server address cannot hold a user or password; give them with --user and --password-file");
    }
  }
  const int ways = !settings.creds_file.empty() + !settings.user.empty() + !settings.token_file.empty();
  if (ways > 1) return fail("give one way to sign in: --creds, --user with --password-file, or --token-file");
  if (!settings.user.empty() && settings.password_file.empty()) return fail("--user needs --password-file");
  if (settings.user.empty() && !settings.password_file.empty()) return fail("--password-file needs --user");
  if (std::ranges::any_of(settings.user, [](char c) { return static_cast<unsigned char>(c) < ' '; })) {
    return fail("the user name cannot hold control characters");
  }
  if (settings.replicas < 0 || settings.replicas > kMaxReplicas) {
    return fail("--replicas takes 1 to " + std::to_string(kMaxReplicas) +
                " (the copies the server keeps of each stream), or 0 for the default");
  }
  TRY(check_file_setting(settings.creds_file, "--creds"));
  TRY(check_file_setting(settings.password_file, "--password-file"));
  TRY(check_file_setting(settings.token_file, "--token-file"));
  TRY(check_file_setting(settings.tls_ca, "--tls-ca"));
  const bool off_machine = std::ranges::any_of(urls, [](const std::string& url) { return !is_loopback_server(url); });
  if (!uses_tls(settings) && off_machine && !settings.insecure) {
    return fail("the server is not on this machine and the connection would be plain text; use tls:// (with "
                "--tls-ca for a private CA), or --insecure to allow plain text");
  }
  return {};
}

int stream_replicas(const LinkSettings& settings, int servers) {
  if (settings.replicas > 0) return settings.replicas;
  return servers >= kClusterReplicas ? kClusterReplicas : 1;
}

std::string sign_in_text(const LinkSettings& settings) {
  if (!settings.creds_file.empty()) return "credentials file " + settings.creds_file;
  if (!settings.user.empty()) return "user " + settings.user + ", password file " + settings.password_file;
  if (!settings.token_file.empty()) return "token file " + settings.token_file;
  return "no credentials";
}

Result<std::optional<LinkSettings>> load_link_settings(const Home& home) {
  const fs::Path path = link_settings_path(home);
  switch (fs::kind(path)) {
    case fs::Kind::Absent: return std::nullopt;
    case fs::Kind::Link:
      return fail("the link settings " + fs::path_text(path) + " are a link, which lumo does not follow");
    case fs::Kind::Directory:
    case fs::Kind::Other: return fail("the link settings " + fs::path_text(path) + " are not a regular file");
    case fs::Kind::File: break;
  }
  auto text = fs::read_regular_file(path, kMaxSettingsBytes);
  if (!text) return fail("cannot read the link settings: " + text.error().message);
  const auto unusable = [&](const std::string& why) {
    return fail("the link settings " + fs::path_text(path) + " cannot be used: " + why);
  };
  auto document = json::parse_document(*text);
  if (!document) return unusable("not JSON: " + document.error().message);
  if (!document->is_object()) return unusable("not a JSON object");
  const json::ObjectReader reader(*document);
  LinkSettings settings;
  Error error;
  const auto text_of = [&](std::string_view key, std::string& field) {
    auto value = reader.optional_string(key);
    if (!value) {
      error = value.error();
      return false;
    }
    field = value->value_or("");
    return true;
  };
  if (!(text_of("name", settings.name) && text_of("server", settings.server) &&
        text_of("creds_file", settings.creds_file) && text_of("user", settings.user) &&
        text_of("password_file", settings.password_file) && text_of("token_file", settings.token_file) &&
        text_of("tls_ca", settings.tls_ca))) {
    return unusable(error.message);
  }
  auto insecure = reader.member("insecure");
  if (!insecure) return unusable(insecure.error().message);
  if (*insecure != nullptr) {
    if (!(*insecure)->is_boolean()) return unusable("`insecure` is not true or false");
    settings.insecure = (*insecure)->get<bool>();
  }
  auto replicas = reader.member("replicas");
  if (!replicas) return unusable(replicas.error().message);
  if (*replicas != nullptr && !(*replicas)->is_null()) {
    if (!(*replicas)->is_number_integer()) return unusable("`replicas` is not a whole number");
    const auto count = (*replicas)->get<std::int64_t>();
    if (count < 1 || count > kMaxReplicas) return unusable("`replicas` is not 1 to " + std::to_string(kMaxReplicas));
    settings.replicas = static_cast<int>(count);
  }
  if (auto checked = check_link_settings(settings); !checked) return unusable(checked.error().message);
  return settings;
}

Result<void> save_link_settings(const Home& home, const LinkSettings& settings) {
  TRY(check_link_settings(settings));
  TRY(fs::create_directories(link_dir(home)));
  json::Editable document = json::Editable::object();
  const auto put = [&](const char* key, const std::string& value) {
    if (value.empty()) {
      document[key] = nullptr;
    } else {
      document[key] = value;
    }
  };
  put("name", settings.name);
  put("server", settings.server);
  put("creds_file", settings.creds_file);
  put("user", settings.user);
  put("password_file", settings.password_file);
  put("token_file", settings.token_file);
  put("tls_ca", settings.tls_ca);
  document["insecure"] = settings.insecure;
  if (settings.replicas > 0) {
    document["replicas"] = settings.replicas;
  } else {
    document["replicas"] = nullptr;
  }
  return fs::replace_file(link_settings_path(home),
                          document.dump(2, ' ', false, json::Editable::error_handler_t::replace) + "\n",
                          {.regular_only = true});  // private by the home's creation mask, as the groups file
}

Result<bool> remove_link_settings(const Home& home) {
  const fs::Path path = link_settings_path(home);
  switch (fs::kind(path)) {
    case fs::Kind::Absent: return false;
    case fs::Kind::File:
    case fs::Kind::Link: break;
    case fs::Kind::Directory:
    case fs::Kind::Other: return fail("the link settings " + fs::path_text(path) + " are not a regular file");
  }
  if (!fs::remove_file(path)) return fail("cannot remove the link settings " + fs::path_text(path));
  return true;
}

std::optional<RemotePerch> remote_perch(std::string_view target, std::string_view own_home) {
  const auto at = target.rfind('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view perch = target.substr(0, at);
  const std::string_view home = target.substr(at + 1);
  if (!check_home_name(home) || !is_valid_perch_id(perch) || home == own_home) return std::nullopt;
  return RemotePerch{std::string(perch), std::string(home)};
}

std::string local_id(std::string_view target, std::string_view own_home) {
  const auto at = target.rfind('@');
  if (at != std::string_view::npos && at > 0 && target.substr(at + 1) == own_home &&
      is_valid_perch_id(target.substr(0, at))) {
    return std::string(target.substr(0, at));
  }
  return std::string(target);
}

Result<std::optional<LinkSettings>> link_for_targets(const Home& home, std::span<const std::string> targets) {
  if (std::ranges::none_of(targets, [](const std::string& t) { return t.find('@') != std::string::npos; })) {
    return std::nullopt;
  }
  return load_link_settings(home);
}

std::string perch_token(std::string_view perch) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (const char c : perch) {
    if (token_char(c)) {
      token += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      token += '~';
      token += kHex[byte >> 4];
      token += kHex[byte & 0xf];
    }
  }
  return token;
}

std::optional<std::string> perch_from_token(std::string_view token) {
  std::string perch;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token_char(token[i])) {
      perch += token[i];
      continue;
    }
    if (token[i] != '~' || i + 2 >= token.size()) return std::nullopt;
    const int high = hex_value(token[i + 1]);
    const int low = hex_value(token[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const char byte = static_cast<char>(high * 16 + low);
    if (token_char(byte)) return std::nullopt;  // written plainly, never encoded
    perch += byte;
    i += 2;
  }
  if (perch.empty()) return std::nullopt;
  return perch;
}

std::string mail_subject(std::string_view to_home, std::string_view perch, std::string_view from_home) {
  return "lumo." + std::string(to_home) + "." + perch_token(perch) + "." + std::string(from_home);
}

std::string receipt_subject(std::string_view to_home, std::string_view from_home) {
  return "lumo." + std::string(to_home) + "." + std::string(kReceiptToken) + "." + std::string(from_home);
}

Result<std::string> read_secret_file(const std::string& path, std::string_view what) {
  auto text = fs::read_regular_file(fs::to_path(path), kMaxSecretBytes);
  if (!text) return fail("cannot read " + std::string(what) + " " + path + ": " + text.error().message);
  std::string secret = std::move(*text);
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
  if (secret.empty()) return fail(std::string(what) + " " + path + " is empty");
  return secret;
}

}  // namespace lumo
