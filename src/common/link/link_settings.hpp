#pragma once

// A home linked to other homes through a NATS JetStream server: the link's
// settings (kept in the home, secrets only as references to files), the
// rule for home names, and how `PERCH@HOME` names a perch of another home.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/lumery.hpp"

namespace lumo {

// The program beside lumo that speaks to the server: lumo itself stays free
// of the client library, so that every other command starts fast.
inline constexpr std::string_view kLinkProgramName = "lumo-link";
inline constexpr std::string_view kLinkProgramRole = "the program that speaks to the NATS server";

struct LinkSettings {
  std::string name = {};    // this home's name among the linked homes
  std::string server = {};  // nats://HOST:PORT or tls://HOST:PORT, or several, separated by commas
  // At most one way to sign in; each secret is the path of a file that holds it.
  std::string creds_file = {};
  std::string user = {};
  std::string password_file = {};
  std::string token_file = {};
  std::string tls_ca = {};     // a CA bundle that the server's certificate must chain to
  bool insecure = false;  // plain text to a server that is not on this machine was allowed
  // Copies the server keeps of each stream the link makes (and of the
  // presence bucket); 0: by the cluster (kClusterReplicas where the link knows
  // of that many servers, else 1).
  int replicas = 0;
};
inline constexpr int kMaxReplicas = 5;  // the most a NATS server keeps
inline constexpr int kClusterReplicas = 3;
// The copies to make of a stream when the link knows of `servers` servers.
int stream_replicas(const LinkSettings& settings, int servers);

// The directory of the link's files in the home, its settings and its outbox.
fs::Path link_dir(const Home& home);
fs::Path link_settings_path(const Home& home);
fs::Path link_outbox_path(const Home& home);

// A home name: 1 to 64 of a-z, 0-9, "-" and "_" (it is one token of a
// subject, the same on every system).
Result<void> check_home_name(std::string_view name);
// The host's name made into a home name (lower case, other characters as
// "-"); "home" when the host has no usable name.
std::string default_home_name();

// The settings' rules: a server address with scheme nats:// or tls://, a
// valid name, one way to sign in, absolute paths, and no plain text to a
// server off this machine unless `insecure`.
Result<void> check_link_settings(const LinkSettings& settings);
// True when the server address names this machine (127.0.0.0/8, ::1, localhost).
bool is_loopback_server(std::string_view server);
// The servers of the setting, which may name several servers of one cluster
// separated by commas.
std::vector<std::string> server_urls(std::string_view server);
// True when the connection is to be encrypted (tls:// or a CA given).
bool uses_tls(const LinkSettings& settings);

// How the link signs in, naming files only: "user U, password file F".
std::string sign_in_text(const LinkSettings& settings);

// The home's link, or none when it is not linked. A settings file that is a
// link, not a regular file, too big or not valid is an error.
Result<std::optional<LinkSettings>> load_link_settings(const Home& home);
Result<void> save_link_settings(const Home& home, const LinkSettings& settings);
// Removes the settings; true when there were some. The outbox stays.
Result<bool> remove_link_settings(const Home& home);

// `PERCH@HOME` of a linked home: the perch and the home, when `target` names
// a perch of another home. A bare id, an id whose part after the last "@" is
// not a home name, and `PERCH@<this home>` are local.
struct RemotePerch {
  std::string perch;
  std::string home;
  std::string address() const { return perch + "@" + home; }
};
std::optional<RemotePerch> remote_perch(std::string_view target, std::string_view own_home);
// The local id `target` names: `PERCH@<this home>` is PERCH; anything else as given.
std::string local_id(std::string_view target, std::string_view own_home);

// The link to use for mail to `targets`: read only when one of them holds
// "@" (the only form that can name a perch of another home).
Result<std::optional<LinkSettings>> link_for_targets(const Home& home, std::span<const std::string> targets);

// The subject token of a perch id: letters, digits, "-" and "_" as they are,
// every other byte as "~" and two lower-case hex digits. Tokens that begin
// with "~" and a letter past "f" are the link's own (receipts, dead letters).
std::string perch_token(std::string_view perch);
std::optional<std::string> perch_from_token(std::string_view token);

std::string mail_subject(std::string_view to_home, std::string_view perch, std::string_view from_home);
std::string receipt_subject(std::string_view to_home, std::string_view from_home);
inline constexpr std::string_view kReceiptToken = "~receipt";

// A secret read from the file a setting names (at most 64 KiB, without the
// final line ending).
Result<std::string> read_secret_file(const std::string& path, std::string_view what);

}  // namespace lumo
