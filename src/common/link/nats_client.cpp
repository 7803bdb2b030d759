#include "common/link/nats_client.hpp"
#include "common/link/outbox.hpp"

#include <nats/nats.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

namespace lumo {
namespace {

constexpr std::int64_t kNanosPerMilli = 1'000'000;
// A fetch takes at most this much mail (bundles of mail included), more
// than any one message of the server can hold.
constexpr std::int64_t kFetchBytes = 32 * 1024 * 1024;

template <class T>
std::int64_t nanos(T duration) {
  // JetStream's configuration takes ages and windows as whole nanoseconds, so a duration of 2 s
  // becomes 2000000000.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
}

// The library's words for a failure, with its error stack's first line when
// it has one, and whether the server refused us (credentials, permissions).
LinkProblem problem(std::string_view doing, natsStatus status, jsErrCode js_error = static_cast<jsErrCode>(0)) {
  std::string text = std::string(doing) + ": " + natsStatus_GetText(status);
  // The library keeps its error stack per thread, so this has to run on the thread whose call
  // failed, before another library call replaces the stack.
  char stack[512] = {};
  if (nats_GetLastErrorStack(stack, sizeof stack) == NATS_OK && stack[0] != '\0') {
    std::string first(stack);
    first = first.substr(0, first.find('\n'));
    if (!first.empty()) text += " (" + first + ")";
  }
  if (js_error != 0) text += " [JetStream error " + std::to_string(static_cast<int>(js_error)) + "]";
  // The text is searched as well as the status, because a refusal can surface under a general
  // status with only the server's words to show it. The search therefore has to follow the lines
  // that complete the text.
  const bool refused = status == NATS_CONNECTION_AUTH_FAILED || status == NATS_NOT_PERMITTED ||
                       text.find("Permissions Violation") != std::string::npos ||
                       text.find("Authorization Violation") != std::string::npos;
  return {std::move(text), refused};
}

// A stream or bucket the server cannot keep with the copies asked for: a
// sentence saying so, marked refused (trying again does not help). A
// cluster of enough servers that cannot place them yet (just started, or
// one of them down) answers the same as one too small: there it is tried
// again, like a server that does not answer.
std::optional<LinkProblem> placement_refused(std::string_view what, int replicas, int servers, jsErrCode js_error) {
  const bool never = js_error == JSStreamReplicasNotSupportedErr || js_error == JSClusterNotActiveErr;
  const bool not_now = js_error == JSClusterNoPeersErr || js_error == JSInsufficientResourcesErr;
  if (!never && !(not_now && replicas > servers)) return std::nullopt;
  return LinkProblem{"the server cannot keep " + std::string(what) + " with " + std::to_string(replicas) +
                         (replicas == 1 ? " copy" : " copies") + " [JetStream error " +
                         std::to_string(static_cast<int>(js_error)) + "]; link with --replicas N, N at most the "
                         "number of the cluster's servers with JetStream (1 on a single server)",
                     true};
}

// Frees the options on each way out of connect, also after success: the connection works on its
// own copy of them.
struct OptionsOwner {
  natsOptions* options = nullptr;
  ~OptionsOwner() { natsOptions_Destroy(options); }
};

// For home "den" this is "lumo.den.>", where ">" stands for one or more further tokens.
std::string home_subjects(std::string_view home) { return "lumo." + std::string(home) + ".>"; }

// The receiving home of a mail subject, lumo.<home>.<...>.
std::string_view subject_home(std::string_view subject) {
  // With "lumo.den.bob.attic" the first dot is at 4, so 5 characters go and "den" is left before
  // the next dot. Without a dot, npos + 1 wraps to 0, nothing is removed and the whole subject is
  // returned.
  subject.remove_prefix(std::min(subject.size(), subject.find('.') + 1));
  return subject.substr(0, subject.find('.'));
}

// Whether the stream captures exactly `subject`.
bool holds_only(const jsStreamInfo* info, std::string_view subject) {
  // Compares the text only, without working out wildcards: a stream on "lumo.>" does not pass for
  // "lumo.den.>", although it captures those subjects too.
  return info != nullptr && info->Config != nullptr && info->Config->SubjectsLen == 1 &&
         info->Config->Subjects[0] != nullptr && subject == info->Config->Subjects[0];
}

// Makes the stream of `home`'s mail; the server keeps the one it has when
// it already holds a stream of that name.
natsStatus make_home_stream(jsCtx* js, std::string_view home, int replicas, jsErrCode& js_error,
                            std::int64_t* made = nullptr) {
  const std::string stream = home_stream(home);
  const std::string subject = home_subjects(home);
  const char* subjects[] = {subject.c_str()};
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  config.Name = stream.c_str();
  config.Subjects = subjects;
  config.SubjectsLen = 1;
  config.Retention = js_LimitsPolicy;
  config.Storage = js_FileStorage;
  config.MaxAge = nanos(kLinkRetention);
  config.Duplicates = nanos(kLinkDuplicateWindow);
  config.Replicas = replicas;
  jsStreamInfo* info = nullptr;
  natsStatus status = js_AddStream(&info, js, &config, nullptr, &js_error);
  if (status == NATS_OK && made != nullptr && info != nullptr) *made = info->Created;
  jsStreamInfo_Destroy(info);
  if (status != NATS_OK && js_error == JSStreamNameExistErr) status = NATS_OK;
  return status;
}

struct NatsState {
  // The server's last refusal of a permission, which it reports apart from
  // the request it refused (that request only times out).
  std::mutex refusal_lock;
  std::string refusal;
  // Every subject the server refused this connection a publish to, kept
  // whichever request's error took the refusal's text.
  std::set<std::string, std::less<>> refused_subjects;
  bool was_refused(std::string_view subject) {
    std::lock_guard lock(refusal_lock);
    return refused_subjects.contains(subject);
  }
  // Whether a refused subject holds `part` (a bucket's subjects and API).
  bool was_refused_about(std::string_view part) {
    std::lock_guard lock(refusal_lock);
    return std::ranges::any_of(refused_subjects,
                               [&](const std::string& subject) { return subject.find(part) != std::string::npos; });
  }
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  // Publishing without waiting between messages: the server's answers arrive
  // on the library's thread and are kept here by message id until read.
  jsCtx* async_js = nullptr;
  // Each message awaited has an entry; each batch awaited counts the
  // messages of it not yet answered, and is woken when none is left.
  struct Answer {
    std::optional<bool> stored;
    std::shared_ptr<std::size_t> unanswered;  // of its batch
  };
  std::mutex answers_lock;
  std::condition_variable answered;
  std::map<std::string, Answer, std::less<>> answers;
  natsSubscription* subscription = nullptr;
  // The link's own pull requests: sent to the consumer's "next" subject,
  // answered on `pull_inbox`.<request number>, read from `pulls`.
  natsSubscription* pulls = nullptr;
  std::string pull_inbox;
  std::string next_subject;
  std::uint64_t pull_requests = 0;
  kvStore* presence = nullptr;
  std::string home;
  std::string consumer;
  // Copies of each stream the link makes: as set, or 3 on a cluster of
  // three servers or more, 1 on a single server.
  int replicas = 1;
  int servers = 1;  // the servers known: those given and those the cluster told of
  // Whether this server holds every home's mail in the shared stream.
  bool shared = false;
  // The homes whose streams the server is known to hold.
  std::mutex streams_lock;
  std::set<std::string, std::less<>> streams;

  ~NatsState() {
    kvStore_Destroy(presence);
    natsSubscription_Destroy(pulls);
    natsSubscription_Destroy(subscription);
    jsCtx_Destroy(js);
    jsCtx_Destroy(async_js);
    natsConnection_Destroy(connection);
  }
};

// What publish_start sent, for publish_finish.
struct NatsSending {
  std::vector<std::string> ids;    // each message's, in order
  std::vector<std::string> homes;  // each message's receiving home
  std::vector<bool> sent;          // which went out
  std::shared_ptr<std::size_t> unanswered;
  std::optional<LinkProblem> failed;
  std::string first_subject;
};

class NatsClient final : public LinkClient {
 public:
  NatsClient(std::unique_ptr<NatsState> state, std::string server)
      : state_(std::move(state)), server_(std::move(server)) {}

  std::expected<bool, LinkProblem> ensure_stream() override;
  std::expected<bool, LinkProblem> subscribe() override;
  Sending publish_start(const std::vector<Publication>& messages) override;
  std::expected<std::vector<bool>, LinkProblem> publish_finish(const Sending& sending,
                                                               std::chrono::milliseconds wait) override;
  std::expected<std::int64_t, LinkProblem> stream_made(std::string_view home) override;
  std::expected<std::vector<ArrivedMessage>, LinkProblem> fetch(int batch, std::chrono::milliseconds wait) override;
  std::expected<void, LinkProblem> acknowledge(const ArrivedMessage& message) override;
  std::expected<Backlog, LinkProblem> backlog() override;
  bool connected() const override;
  std::string server() const override {
    char url[512] = {};
    if (natsConnection_GetConnectedUrl(state_->connection, url, sizeof url) == NATS_OK && url[0] != '\0') return url;
    return server_;
  }
  std::expected<std::optional<PresenceEntry>, LinkProblem> presence_of(std::string_view home) override;
  std::expected<std::optional<std::uint64_t>, LinkProblem> put_presence(std::string_view home, std::string_view value,
                                                                        std::uint64_t last) override;
  std::expected<std::vector<std::pair<std::string, std::string>>, LinkProblem> read_presence() override;
  // Makes the stream and the consumer of each home in `homes`, and the
  // presence bucket, as an administrator does; a line for each.
  std::expected<std::vector<std::string>, LinkProblem> prepare(const std::vector<std::string>& homes);

 private:
  // Makes the presence bucket when it is missing.
  std::expected<void, LinkProblem> ensure_presence();
  // The problem, marked refused when the server reported refusing a permission.
  LinkProblem explained(LinkProblem problem) const;
  // The same for the presence bucket: refused only when what the server
  // refused was the bucket's (another thread's refusal is not this one's).
  LinkProblem explained_presence(LinkProblem problem) const {
    problem = explained(std::move(problem));
    const std::string bucket(kPresenceBucket);
    problem.refused = state_->was_refused_about("KV_" + bucket) || state_->was_refused_about("$KV." + bucket + ".");
    return problem;
  }
  // The stream that holds the mail of `home`.
  std::string stream_of(std::string_view home) const;
  std::unique_ptr<NatsState> state_;
  std::string server_;
};

}  // namespace

std::expected<std::unique_ptr<LinkClient>, LinkProblem> connect_nats(const LinkSettings& settings,
                                                                      std::chrono::milliseconds timeout) {
  OptionsOwner owner;
  if (natsOptions_Create(&owner.options) != NATS_OK) return std::unexpected(LinkProblem{"out of memory"});
  natsOptions* options = owner.options;
  const std::string name = "lumo link " + settings.name;
  // Replies come to subjects only this home may read.
  const std::string inbox = "_INBOX_" + settings.name;
  // Every server of the cluster given; the library tries them in turn, and
  // learns the others the cluster tells it of.
  const std::vector<std::string> urls = server_urls(settings.server);
  std::vector<const char*> servers;
  for (const std::string& url : urls) servers.push_back(url.c_str());
  natsStatus status = natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
  if (status == NATS_OK) status = natsOptions_SetName(options, name.c_str());
  if (status == NATS_OK) status = natsOptions_SetCustomInboxPrefix(options, inbox.c_str());
  if (status == NATS_OK) status = natsOptions_SetTimeout(options, timeout.count());
  if (status == NATS_OK) status = natsOptions_SetMaxReconnect(options, -1);
  if (status == NATS_OK) status = natsOptions_SetReconnectWait(options, 250);
  if (status == NATS_OK) status = natsOptions_SetNoEcho(options, true);
  if (status != NATS_OK) return std::unexpected(problem("the link settings", status));

  if (!settings.creds_file.empty()) {
    status = natsOptions_SetUserCredentialsFromFiles(options, settings.creds_file.c_str(), nullptr);
  } else if (!settings.user.empty()) {
    auto password = read_secret_file(settings.password_file, "the password file");
    if (!password) return std::unexpected(LinkProblem{password.error().message});
    status = natsOptions_SetUserInfo(options, settings.user.c_str(), password->c_str());
  } else if (!settings.token_file.empty()) {
    auto token = read_secret_file(settings.token_file, "the token file");
    if (!token) return std::unexpected(LinkProblem{token.error().message});
    status = natsOptions_SetToken(options, token->c_str());
  }
  if (status != NATS_OK) return std::unexpected(problem("the credentials", status));
  if (uses_tls(settings)) {
    status = natsOptions_SetSecure(options, true);
    if (status == NATS_OK && !settings.tls_ca.empty()) {
      status = natsOptions_LoadCATrustedCertificates(options, settings.tls_ca.c_str());
    }
    if (status != NATS_OK) return std::unexpected(problem("TLS", status));
  }

  auto state = std::make_unique<NatsState>();
  state->home = settings.name;
  state->consumer = "home-" + settings.name;
  status = natsOptions_SetErrorHandler(
      options,
      [](natsConnection* connection, natsSubscription*, natsStatus, void* closure) {
        const char* text = nullptr;
        natsConnection_GetLastError(connection, &text);
        if (text == nullptr || std::string_view(text).find("Permissions Violation") == std::string_view::npos) return;
        auto* owner = static_cast<NatsState*>(closure);
        std::lock_guard lock(owner->refusal_lock);
        owner->refusal = text;
        const std::string_view said(text);
        constexpr std::string_view kTo = "Publish to \"";
        if (const auto at = said.find(kTo); at != std::string_view::npos) {
          const std::string_view subject = said.substr(at + kTo.size());
          owner->refused_subjects.emplace(subject.substr(0, subject.find('"')));
        }
      },
      state.get());
  if (status != NATS_OK) return std::unexpected(problem("the link settings", status));
  status = natsConnection_Connect(&state->connection, options);
  if (status != NATS_OK) {
    LinkProblem failed = problem("cannot reach the server " + settings.server, status);
    if (failed.refused) {
      failed.message = "the server " + settings.server + " refused the credentials: " + natsStatus_GetText(status);
      const char* text = nullptr;
      if (natsConnection_GetLastError(state->connection, &text) != NATS_OK && text != nullptr && *text != '\0') {
        failed.message += " (" + std::string(text) + ")";
      }
    }
    return std::unexpected(std::move(failed));
  }
  jsOptions js_options;
  jsOptions_Init(&js_options);
  js_options.Wait = timeout.count();
  status = natsConnection_JetStream(&state->js, state->connection, &js_options);
  if (status != NATS_OK) return std::unexpected(problem("JetStream", status));
  js_options.PublishAsync.AckHandler = [](jsCtx*, natsMsg* message, jsPubAck* ack, jsPubAckErr*, void* closure) {
    auto* owner = static_cast<NatsState*>(closure);
    const char* id = nullptr;
    if (natsMsgHeader_Get(message, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr) {
      bool batch_done = false;
      {
        std::lock_guard lock(owner->answers_lock);
        // An answer after its publisher stopped waiting finds no entry: the
        // message stays where it was and is published again.
        const auto found = owner->answers.find(std::string_view(id));
        if (found != owner->answers.end() && !found->second.stored) {
          found->second.stored = ack != nullptr;
          batch_done = --*found->second.unanswered == 0;
        }
      }
      if (batch_done) owner->answered.notify_all();
    }
    natsMsg_Destroy(message);
  };
  js_options.PublishAsync.AckHandlerClosure = state.get();
  status = natsConnection_JetStream(&state->async_js, state->connection, &js_options);
  if (status != NATS_OK) return std::unexpected(problem("JetStream", status));
  // The servers known: those given and those the cluster told of.
  char** known = nullptr;
  int known_count = 0;
  if (natsConnection_GetServers(state->connection, &known, &known_count) == NATS_OK) {
    for (int i = 0; i < known_count; ++i) std::free(known[i]);
    std::free(static_cast<void*>(known));
  }
  state->replicas = stream_replicas(settings, known_count);
  state->servers = std::max(known_count, 1);
  return std::make_unique<NatsClient>(std::move(state), settings.server);
}

namespace {

std::expected<std::vector<std::string>, LinkProblem> NatsClient::prepare(const std::vector<std::string>& homes) {
  std::vector<std::string> lines;
  const std::string copies = std::to_string(state_->replicas) + (state_->replicas == 1 ? " copy" : " copies");
  for (const std::string& home : homes) {
    const std::string stream = home_stream(home);
    const std::string subject = home_subjects(home);
    jsErrCode js_error = static_cast<jsErrCode>(0);
    std::int64_t made = kStreamUnknown;
    jsStreamInfo* info = nullptr;
    natsStatus status = js_GetStreamInfo(&info, state_->js, stream.c_str(), nullptr, &js_error);
    if (status == NATS_NOT_FOUND) {
      js_error = static_cast<jsErrCode>(0);
      status = make_home_stream(state_->js, home, state_->replicas, js_error, &made);
      if (status != NATS_OK) {
        LinkProblem failed = explained(problem("making the stream " + stream, status, js_error));
        if (auto placed = placement_refused("the stream " + stream, state_->replicas, state_->servers, js_error)) {
          return std::unexpected(*placed);
        }
        return std::unexpected(std::move(failed));
      }
      status = js_GetStreamInfo(&info, state_->js, stream.c_str(), nullptr, &js_error);
    }
    if (status != NATS_OK) return std::unexpected(explained(problem("looking up the stream " + stream, status, js_error)));
    const bool right = holds_only(info, subject);
    jsStreamInfo_Destroy(info);
    if (!right) {
      return std::unexpected(LinkProblem{"the stream " + stream + " on the server holds subjects other than " +
                                         subject + "; remove it first", true});
    }
    lines.push_back(made != kStreamUnknown ? "made the stream " + stream + " (" + copies + ")"
                                           : "the stream " + stream + " was there");
    // The consumer as the home's link binds it (subscribe).
    const std::string consumer = "home-" + home;
    jsConsumerInfo* consumer_info = nullptr;
    js_error = static_cast<jsErrCode>(0);
    status = js_GetConsumerInfo(&consumer_info, state_->js, stream.c_str(), consumer.c_str(), nullptr, &js_error);
    jsConsumerInfo_Destroy(consumer_info);
    consumer_info = nullptr;
    if (status == NATS_NOT_FOUND) {
      jsConsumerConfig config;
      jsConsumerConfig_Init(&config);
      config.Durable = consumer.c_str();
      config.FilterSubject = subject.c_str();
      config.AckPolicy = js_AckExplicit;
      config.AckWait = nanos(kLinkAckWait);
      config.DeliverPolicy = js_DeliverAll;
      config.MaxAckPending = kLinkMaxUnacknowledged;
      js_error = static_cast<jsErrCode>(0);
      status = js_AddConsumer(&consumer_info, state_->js, stream.c_str(), &config, nullptr, &js_error);
      jsConsumerInfo_Destroy(consumer_info);
      if (status != NATS_OK) {
        return std::unexpected(explained(problem("making the consumer " + consumer, status, js_error)));
      }
      lines.push_back("made the consumer " + consumer + " of " + stream);
    } else if (status == NATS_OK) {
      lines.push_back("the consumer " + consumer + " of " + stream + " was there");
    } else {
      return std::unexpected(explained(problem("looking up the consumer " + consumer, status, js_error)));
    }
  }
  const bool bucket_there = js_KeyValue(&state_->presence, state_->js, std::string(kPresenceBucket).c_str()) == NATS_OK;
  if (auto ready = ensure_presence(); !ready) return std::unexpected(ready.error());
  lines.push_back(bucket_there ? "the presence bucket " + std::string(kPresenceBucket) + " was there"
                               : "made the presence bucket " + std::string(kPresenceBucket) + " (" + copies + ")");
  return lines;
}

LinkProblem NatsClient::explained(LinkProblem problem) const {
  std::lock_guard lock(state_->refusal_lock);
  if (!state_->refusal.empty()) {
    problem.message += "; the server refused a permission: " + state_->refusal;
    problem.refused = true;
    state_->refusal.clear();  // told once, with the request it belongs to
  }
  return problem;
}

std::string NatsClient::stream_of(std::string_view home) const {
  return state_->shared ? std::string(kSharedLinkStream) : home_stream(home);
}

std::expected<bool, LinkProblem> NatsClient::ensure_stream() {
  bool made = false;
  const std::string stream = home_stream(state_->home);
  const std::string subject = home_subjects(state_->home);
  jsErrCode js_error = static_cast<jsErrCode>(0);
  jsStreamInfo* info = nullptr;
  natsStatus status = js_GetStreamInfo(&info, state_->js, stream.c_str(), nullptr, &js_error);
  if (status == NATS_NOT_FOUND) {
    js_error = static_cast<jsErrCode>(0);
    status = make_home_stream(state_->js, state_->home, state_->replicas, js_error);
    if (status != NATS_OK && js_error == JSStreamSubjectOverlapErr) {
      // Another link made this home's stream at the same moment: the server
      // answers the second making so, and the stream is there.
      jsErrCode again_error = static_cast<jsErrCode>(0);
      if (js_GetStreamInfo(&info, state_->js, stream.c_str(), nullptr, &again_error) == NATS_OK) {
        const bool ours = holds_only(info, subject);
        jsStreamInfo_Destroy(info);
        info = nullptr;
        if (ours) {
          std::lock_guard lock(state_->streams_lock);
          state_->streams.insert(state_->home);
          return false;
        }
      }
    }
    if (status != NATS_OK && js_error == JSStreamSubjectOverlapErr) {
      // Another stream holds these subjects: the shared one, or a stranger.
      jsErrCode shared_error = static_cast<jsErrCode>(0);
      const std::string shared(kSharedLinkStream);
      status = js_GetStreamInfo(&info, state_->js, shared.c_str(), nullptr, &shared_error);
      const bool is_shared = status == NATS_OK && holds_only(info, "lumo.>");
      jsStreamInfo_Destroy(info);
      if (!is_shared) {
        return std::unexpected(LinkProblem{"the stream " + stream + " cannot be made: another stream on the server "
                                           "holds the subjects " + subject, true});
      }
      state_->shared = true;
      return false;
    }
    if (status != NATS_OK) {
      LinkProblem failed = explained(problem("making the stream " + stream, status, js_error));
      if (auto placed = placement_refused("the stream " + stream, state_->replicas, state_->servers, js_error)) {
        return std::unexpected(*placed);
      }
      return std::unexpected(std::move(failed));
    }
    made = true;
    status = js_GetStreamInfo(&info, state_->js, stream.c_str(), nullptr, &js_error);
  }
  if (status != NATS_OK) {
    return std::unexpected(explained(problem("looking up the stream " + stream, status, js_error)));
  }
  const bool right = holds_only(info, subject);
  jsStreamInfo_Destroy(info);
  if (!right) {
    return std::unexpected(LinkProblem{"the stream " + stream + " on the server holds subjects other than " + subject +
                                       "; it was not made by a lumo link", true});
  }
  std::lock_guard lock(state_->streams_lock);
  state_->streams.insert(state_->home);
  return made;
}

std::expected<bool, LinkProblem> NatsClient::subscribe() {
  const std::string filter = home_subjects(state_->home);
  const std::string stream = stream_of(state_->home);
  jsSubOptions options;
  jsSubOptions_Init(&options);
  options.Stream = stream.c_str();
  options.ManualAck = true;
  options.Config.AckPolicy = js_AckExplicit;
  options.Config.AckWait = nanos(kLinkAckWait);
  options.Config.DeliverPolicy = js_DeliverAll;
  options.Config.MaxAckPending = kLinkMaxUnacknowledged;
  jsErrCode js_error = static_cast<jsErrCode>(0);
  // Whether the consumer is missing (a server rebuilt without its store).
  jsConsumerInfo* info = nullptr;
  const bool made = js_GetConsumerInfo(&info, state_->js, stream.c_str(), state_->consumer.c_str(), nullptr,
                                       &js_error) == NATS_NOT_FOUND;
  jsConsumerInfo_Destroy(info);
  js_error = static_cast<jsErrCode>(0);
  natsSubscription_Destroy(state_->subscription);
  state_->subscription = nullptr;
  const natsStatus status = js_PullSubscribe(&state_->subscription, state_->js, filter.c_str(),
                                             state_->consumer.c_str(), nullptr, &options, &js_error);
  if (status != NATS_OK) {
    return std::unexpected(explained(problem("reading " + filter + " with the consumer " + state_->consumer, status, js_error)));
  }
  // The client library's own fetch writes past the end of its list when
  // messages of an earlier pull request arrive after that request's wait
  // (a link paused, or slow to read them): the link asks for messages
  // itself, on an inbox of its own under this home's reply subjects.
  natsInbox* unique = nullptr;
  if (natsInbox_Create(&unique) != NATS_OK) return std::unexpected(LinkProblem{"out of memory"});
  const std::string_view inbox_made(unique);
  state_->pull_inbox = "_INBOX_" + state_->home + "." + std::string(inbox_made.substr(inbox_made.rfind('.') + 1));
  natsInbox_Destroy(unique);
  state_->next_subject = "$JS.API.CONSUMER.MSG.NEXT." + stream + "." + state_->consumer;
  natsSubscription_Destroy(state_->pulls);
  state_->pulls = nullptr;
  const std::string replies = state_->pull_inbox + ".*";
  natsStatus pulling = natsConnection_SubscribeSync(&state_->pulls, state_->connection, replies.c_str());
  // What the server delivers at most is bounded by kLinkMaxUnacknowledged;
  // the subscription holds it all rather than drop some.
  if (pulling == NATS_OK) pulling = natsSubscription_SetPendingLimits(state_->pulls, -1, -1);
  if (pulling != NATS_OK) return std::unexpected(explained(problem("reading " + filter, pulling)));
  return made;
}

LinkClient::Sending NatsClient::publish_start(const std::vector<Publication>& messages) {
  auto sending_state = std::make_shared<NatsSending>();
  NatsSending& sending = *sending_state;
  sending.ids.reserve(messages.size());
  sending.homes.reserve(messages.size());
  for (const Publication& one : messages) {
    sending.ids.push_back(one.message_id);
    sending.homes.emplace_back(subject_home(one.subject));
  }
  if (!messages.empty()) sending.first_subject = messages.front().subject;
  sending.sent.assign(messages.size(), false);
  sending.unanswered = std::make_shared<std::size_t>(0);
  // The receiving homes whose streams are missing, or could not be made.
  std::set<std::string, std::less<>> unready;
  if (!state_->shared) {
    std::set<std::string, std::less<>> homes(sending.homes.begin(), sending.homes.end());
    {
      std::lock_guard lock(state_->streams_lock);
      std::erase_if(homes, [&](const std::string& home) { return state_->streams.contains(home); });
    }
    for (const std::string& home : homes) {
      jsErrCode js_error = static_cast<jsErrCode>(0);
      const std::string create = "$JS.API.STREAM.CREATE." + home_stream(home);
      const natsStatus status =
          state_->was_refused(create) ? NATS_NOT_PERMITTED : make_home_stream(state_->js, home, state_->replicas, js_error);
      if (status == NATS_OK) {
        std::lock_guard lock(state_->streams_lock);
        state_->streams.insert(home);
      } else if (LinkProblem failed = explained(problem("making the stream " + home_stream(home), status, js_error));
                 failed.refused || state_->was_refused(create)) {
        // This home may not make that stream (its administrator makes the
        // streams): the mail goes out all the same, and only that stream
        // can take it.
        std::lock_guard lock(state_->streams_lock);
        state_->streams.insert(home);
      } else {
        sending.failed = std::move(failed);
        unready.insert(home);
      }
    }
  }
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Publication& one = messages[i];
    if (unready.contains(sending.homes[i])) continue;
    {
      // Entered before it is sent, so that no answer comes too early to be
      // kept. A message id awaited already (a second publish of the same
      // message while the first is unanswered) is awaited by this batch
      // from now on; the other batch counts it unstored and sends it again.
      std::lock_guard lock(state_->answers_lock);
      NatsState::Answer& answer = state_->answers[one.message_id];
      if (answer.unanswered && !answer.stored && --*answer.unanswered == 0) state_->answered.notify_all();
      answer = {std::nullopt, sending.unanswered};
      ++*sending.unanswered;
    }
    const std::string stream = stream_of(sending.homes[i]);
    natsMsg* message = nullptr;
    natsStatus status =
        natsMsg_Create(&message, one.subject.c_str(), nullptr, one.body.data(), static_cast<int>(one.body.size()));
    for (const auto& [key, value] : one.headers) {
      if (status == NATS_OK) status = natsMsgHeader_Set(message, key.c_str(), value.c_str());
    }
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MsgId = one.message_id.c_str();
    options.ExpectStream = stream.c_str();
    if (status == NATS_OK) status = js_PublishMsgAsync(state_->async_js, &message, &options);
    natsMsg_Destroy(message);  // none left when the library took it
    if (status != NATS_OK) {
      std::lock_guard lock(state_->answers_lock);
      if (const auto found = state_->answers.find(one.message_id);
          found != state_->answers.end() && found->second.unanswered == sending.unanswered) {
        state_->answers.erase(found);
        --*sending.unanswered;
      }
      sending.failed = explained(problem("publishing on " + one.subject, status));
      break;
    }
    sending.sent[i] = true;
  }
  return {messages.size(), std::move(sending_state)};
}

std::expected<std::vector<bool>, LinkProblem> NatsClient::publish_finish(const Sending& given,
                                                                        std::chrono::milliseconds wait) {
  if (!given.state) return std::vector<bool>(given.count, false);
  const NatsSending& sending = *static_cast<const NatsSending*>(given.state.get());
  std::vector<bool> stored(sending.ids.size(), false);
  bool complete = false;
  {
    std::unique_lock lock(state_->answers_lock);
    complete = state_->answered.wait_for(lock, wait, [&] { return *sending.unanswered == 0; });
    for (std::size_t i = 0; i < sending.ids.size(); ++i) {
      if (!sending.sent[i]) continue;
      const auto found = state_->answers.find(sending.ids[i]);
      if (found == state_->answers.end() || found->second.unanswered != sending.unanswered) continue;
      stored[i] = found->second.stored.value_or(false);
      state_->answers.erase(found);
    }
  }
  {
    // A stream removed since it was made is made again before the next try.
    std::lock_guard lock(state_->streams_lock);
    for (std::size_t i = 0; i < stored.size(); ++i) {
      if (!stored[i]) {
        if (const auto found = state_->streams.find(sending.homes[i]); found != state_->streams.end()) {
          state_->streams.erase(found);
        }
      }
    }
  }
  if (std::ranges::find(stored, true) != stored.end()) return stored;  // the rest go again
  if (sending.failed) return std::unexpected(*sending.failed);
  if (stored.empty()) return stored;
  return std::unexpected(explained(problem("publishing on " + sending.first_subject,
                                           complete ? NATS_ERR : NATS_TIMEOUT)));
}



// What a message on the pull inbox is: mail of the consumer (it carries
// the acknowledgement subject as its reply), or the server's word on one
// request ("404": nothing waiting, "408": the request ran out, "409" and
// others: refused).
struct PullAnswer {
  bool mail = false;
  std::string status;
  std::string description;
};

PullAnswer read_pull_answer(natsMsg* message) {
  PullAnswer answer;
  const char* reply = natsMsg_GetReply(message);
  if (reply != nullptr && std::string_view(reply).starts_with("$JS.ACK.")) {
    answer.mail = true;
    return answer;
  }
  const char* value = nullptr;
  if (natsMsgHeader_Get(message, "Status", &value) == NATS_OK && value != nullptr) answer.status = value;
  value = nullptr;
  if (natsMsgHeader_Get(message, "Description", &value) == NATS_OK && value != nullptr) answer.description = value;
  return answer;
}

ArrivedMessage arrived_from(natsMsg* message) {
  ArrivedMessage one;
  one.handle = std::shared_ptr<void>(message, [](void* m) { natsMsg_Destroy(static_cast<natsMsg*>(m)); });
  one.subject = natsMsg_GetSubject(message);
  one.body = std::string_view(natsMsg_GetData(message), static_cast<std::size_t>(natsMsg_GetDataLength(message)));
  const char** keys = nullptr;
  int count = 0;
  if (natsMsgHeader_Keys(message, &keys, &count) == NATS_OK && keys != nullptr) {
    for (int i = 0; i < count; ++i) {
      const char* value = nullptr;
      if (keys[i] != nullptr && natsMsgHeader_Get(message, keys[i], &value) == NATS_OK && value != nullptr) {
        one.headers.emplace_back(keys[i], value);
      }
    }
    std::free(static_cast<void*>(keys));
  }
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, message) == NATS_OK && meta != nullptr) {
    one.deliveries = std::max<std::uint64_t>(meta->NumDelivered, 1);
    jsMsgMetaData_Destroy(meta);
  }
  return one;
}


std::expected<std::vector<ArrivedMessage>, LinkProblem> NatsClient::fetch(int batch,
                                                                         std::chrono::milliseconds wait) {
  std::vector<ArrivedMessage> arrived;
  if (state_->pulls == nullptr) return std::unexpected(LinkProblem{"fetching before the consumer is bound"});
  const auto wanted = static_cast<std::size_t>(std::max(batch, 1));
  arrived.reserve(wanted);
  // Each request's answers end with the server's status for it, or with
  // enough mail; an answer of an earlier request is mail like any other, or
  // ignored when it is that request's status.
  const auto ask = [&](bool no_wait) -> std::expected<std::string, LinkProblem> {
    const std::string reply = state_->pull_inbox + "." + std::to_string(++state_->pull_requests);
    const std::string body =
        "{\"batch\":" + std::to_string(wanted - arrived.size()) + ",\"max_bytes\":" + std::to_string(kFetchBytes) +
        (no_wait ? std::string(",\"no_wait\":true}") : ",\"expires\":" + std::to_string(nanos(wait)) + "}");
    const natsStatus status = natsConnection_PublishRequest(state_->connection, state_->next_subject.c_str(),
                                                            reply.c_str(), body.data(), static_cast<int>(body.size()));
    if (status != NATS_OK) return std::unexpected(explained(problem("fetching from " + state_->consumer, status)));
    return reply;
  };
  // Reads answers until `reply`'s status, enough mail, or `until`; with
  // `first_only`, also stops at the first mail once nothing else is queued.
  const auto collect = [&](const std::string& reply, std::chrono::steady_clock::time_point until,
                           bool first_only) -> std::expected<std::optional<PullAnswer>, LinkProblem> {
    while (arrived.size() < wanted) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      const bool queued_only = first_only && !arrived.empty();
      natsMsg* message = nullptr;
      const natsStatus status =
          natsSubscription_NextMsg(&message, state_->pulls, queued_only ? 0 : std::max<std::int64_t>(left.count(), 0));
      if (status == NATS_TIMEOUT) return std::nullopt;
      if (status != NATS_OK) return std::unexpected(explained(problem("fetching from " + state_->consumer, status)));
      PullAnswer answer = read_pull_answer(message);
      if (answer.mail) {
        arrived.push_back(arrived_from(message));
        continue;
      }
      const bool ours = reply == natsMsg_GetSubject(message);
      natsMsg_Destroy(message);
      if (ours) return answer;
    }
    return std::nullopt;
  };
  const auto refused = [&](const PullAnswer& answer) -> std::optional<LinkProblem> {
    if (answer.status.empty() || answer.status == "404" || answer.status == "408" || answer.status == "100") {
      return std::nullopt;
    }
    return explained(LinkProblem{"fetching from " + state_->consumer + ": the server answered " + answer.status +
                                 (answer.description.empty() ? "" : " " + answer.description)});
  };
  // Mail of earlier requests first, then what is waiting now, then, when
  // nothing is, the first mail to arrive within `wait`.
  const auto now = std::chrono::steady_clock::now();
  auto waiting = collect(std::string(), now, true);
  if (!waiting) return std::unexpected(waiting.error());
  if (arrived.size() >= wanted) return arrived;
  auto asked = ask(true);
  if (!asked) return std::unexpected(asked.error());
  // The server answers a request at once; the margin covers a busy machine.
  auto answered = collect(*asked, std::chrono::steady_clock::now() + std::chrono::seconds(2), false);
  if (!answered) return std::unexpected(answered.error());
  if (*answered) {
    if (auto problem = refused(**answered); problem && arrived.empty()) return std::unexpected(*problem);
  }
  if (!arrived.empty()) return arrived;
  // A request that takes only what waits is always answered, if only with
  // "nothing waiting": no answer is a consumer the server does not have (a
  // server that lost its store answers nobody for it).
  if (!*answered) {
    return std::unexpected(explained(LinkProblem{"fetching from " + state_->consumer +
                                                 ": the server did not answer; is the consumer there?"}));
  }
  asked = ask(false);
  if (!asked) return std::unexpected(asked.error());
  // The server ends the request with "408" once `wait` is over; mail it
  // delivers later is taken by the next fetch.
  answered = collect(*asked, std::chrono::steady_clock::now() + wait + std::chrono::milliseconds(200), true);
  if (!answered) return std::unexpected(answered.error());
  if (*answered) {
    if (auto problem = refused(**answered); problem && arrived.empty()) return std::unexpected(*problem);
  }
  return arrived;
}

std::expected<void, LinkProblem> NatsClient::acknowledge(const ArrivedMessage& message) {
  // Sent without waiting for the server's answer: an acknowledgement that is
  // lost only brings the message again, which its id makes harmless.
  const char* reply = natsMsg_GetReply(static_cast<natsMsg*>(message.handle.get()));
  if (reply == nullptr) return std::unexpected(LinkProblem{"acknowledging " + message.subject + ": it has no reply subject"});
  constexpr std::string_view kAck = "+ACK";
  const natsStatus status =
      natsConnection_Publish(state_->connection, reply, kAck.data(), static_cast<int>(kAck.size()));
  if (status != NATS_OK) return std::unexpected(explained(problem("acknowledging " + message.subject, status)));
  return {};
}

std::expected<std::int64_t, LinkProblem> NatsClient::stream_made(std::string_view home) {
  if (state_->shared) return std::int64_t{0};  // the one stream of every home, never made by a link
  // Making a stream of the same settings answers the one there; a stream of
  // other settings, or no permission to make it, leaves it unknown.
  // A home that may not make the stream is not asked again (each refusal
  // costs a request's whole wait).
  if (state_->was_refused("$JS.API.STREAM.CREATE." + home_stream(home))) return kStreamUnknown;
  jsErrCode js_error = static_cast<jsErrCode>(0);
  std::int64_t made = kStreamUnknown;
  natsStatus status = make_home_stream(state_->js, home, state_->replicas, js_error, &made);
  if (status == NATS_OK && made != kStreamUnknown) {
    std::lock_guard lock(state_->streams_lock);
    state_->streams.insert(std::string(home));
    return made;
  }
  // Not asked for otherwise: this home may not look at other homes' streams,
  // and a refusal the server reports later would be taken for another
  // request's.
  return kStreamUnknown;
}

std::expected<LinkClient::Backlog, LinkProblem> NatsClient::backlog() {
  const std::string& consumer = state_->consumer;
  const auto look_up = [&](const std::string& stream, jsOptions* options,
                           jsErrCode& js_error) -> std::expected<Backlog, natsStatus> {
    jsConsumerInfo* info = nullptr;
    const natsStatus status = js_GetConsumerInfo(&info, state_->js, stream.c_str(), consumer.c_str(), options, &js_error);
    if (status != NATS_OK) return std::unexpected(status);
    Backlog backlog{info->NumPending, static_cast<std::uint64_t>(info->NumAckPending)};
    jsConsumerInfo_Destroy(info);
    return backlog;
  };
  jsErrCode js_error = static_cast<jsErrCode>(0);
  auto found = look_up(home_stream(state_->home), nullptr, js_error);
  if (!found && js_error == JSStreamNotFoundErr) {
    // A server that still holds the shared stream; a brief question, since
    // a server without it may not let this home ask.
    jsOptions options;
    jsOptions_Init(&options);
    options.Wait = 500;
    jsErrCode shared_error = static_cast<jsErrCode>(0);
    if (auto shared = look_up(std::string(kSharedLinkStream), &options, shared_error)) return *shared;
    std::lock_guard lock(state_->refusal_lock);
    state_->refusal.clear();
  }
  if (!found) return std::unexpected(explained(problem("looking up the consumer " + consumer, found.error(), js_error)));
  return *found;
}

std::expected<void, LinkProblem> NatsClient::ensure_presence() {
  if (state_->presence != nullptr) return {};
  const std::string bucket(kPresenceBucket);
  natsStatus status = js_KeyValue(&state_->presence, state_->js, bucket.c_str());
  if (status == NATS_NOT_FOUND) {
    kvConfig config;
    kvConfig_Init(&config);
    config.Bucket = bucket.c_str();
    config.History = 1;
    config.TTL = nanos(kPresenceLifetime);
    config.Replicas = state_->replicas;
    status = js_CreateKeyValue(&state_->presence, state_->js, &config);
  }
  if (status != NATS_OK) return std::unexpected(explained_presence(problem("the presence bucket " + bucket, status)));
  return {};
}

std::expected<std::optional<LinkClient::PresenceEntry>, LinkProblem> NatsClient::presence_of(std::string_view home) {
  if (auto ready = ensure_presence(); !ready) return std::unexpected(ready.error());
  // Read through a watch of the one key (the permissions a link has for
  // the bucket), which ends at once when there is no entry.
  const std::string key(home);
  kvWatchOptions options;
  kvWatchOptions_Init(&options);
  options.IgnoreDeletes = true;
  kvWatcher* watcher = nullptr;
  natsStatus status = kvStore_Watch(&watcher, state_->presence, key.c_str(), &options);
  if (status != NATS_OK) return std::unexpected(explained_presence(problem("reading this home's presence", status)));
  std::optional<PresenceEntry> found;
  for (;;) {
    kvEntry* entry = nullptr;
    status = kvWatcher_Next(&entry, watcher, 2000);
    if (status != NATS_OK || entry == nullptr) break;  // none: the current entry was read
    found = PresenceEntry{std::string(static_cast<const char*>(kvEntry_Value(entry)),
                                      static_cast<std::size_t>(kvEntry_ValueLen(entry))),
                          kvEntry_Revision(entry)};
    kvEntry_Destroy(entry);
  }
  kvWatcher_Destroy(watcher);
  if (status != NATS_OK) return std::unexpected(explained_presence(problem("reading this home's presence", status)));
  return found;
}

std::expected<std::optional<std::uint64_t>, LinkProblem> NatsClient::put_presence(std::string_view home,
                                                                                  std::string_view value,
                                                                                  std::uint64_t last) {
  if (auto ready = ensure_presence(); !ready) return std::unexpected(ready.error());
  const std::string key(home);
  std::uint64_t revision = 0;
  // Written only over the revision `last` (0: only where the key has no
  // entry): the server refuses a write expecting another ("wrong last
  // sequence"). The header is set here, since the library takes 0 for no
  // expectation, and its own create looks entries up in a way the link's
  // permissions do not cover.
  const std::string subject = "$KV." + std::string(kPresenceBucket) + "." + key;
  const std::string expected = std::to_string(last);
  natsMsg* message = nullptr;
  natsStatus status =
      natsMsg_Create(&message, subject.c_str(), nullptr, value.data(), static_cast<int>(value.size()));
  if (status == NATS_OK) status = natsMsgHeader_Set(message, "Nats-Expected-Last-Subject-Sequence", expected.c_str());
  jsPubAck* ack = nullptr;
  jsErrCode js_error = static_cast<jsErrCode>(0);
  if (status == NATS_OK) status = js_PublishMsg(&ack, state_->js, message, nullptr, &js_error);
  natsMsg_Destroy(message);
  if (status == NATS_OK && ack != nullptr) revision = ack->Sequence;
  jsPubAck_Destroy(ack);
  if (status != NATS_OK) {
    LinkProblem failed = explained_presence(problem("writing this home's presence", status, js_error));
    if (js_error == JSStreamWrongLastSequenceErr || failed.message.find("wrong last sequence") != std::string::npos) {
      return std::nullopt;
    }
    return std::unexpected(std::move(failed));
  }
  return revision;
}

std::expected<std::vector<std::pair<std::string, std::string>>, LinkProblem> NatsClient::read_presence() {
  const std::string bucket(kPresenceBucket);
  if (state_->presence == nullptr) {
    const natsStatus found = js_KeyValue(&state_->presence, state_->js, bucket.c_str());
    if (found == NATS_NOT_FOUND) return std::vector<std::pair<std::string, std::string>>{};
    if (found != NATS_OK) return std::unexpected(explained(problem("the presence bucket " + bucket, found)));
  }
  kvWatchOptions options;
  kvWatchOptions_Init(&options);
  options.IgnoreDeletes = true;
  kvWatcher* watcher = nullptr;
  natsStatus status = kvStore_WatchAll(&watcher, state_->presence, &options);
  if (status != NATS_OK) return std::unexpected(explained(problem("reading the presence bucket", status)));
  std::vector<std::pair<std::string, std::string>> entries;
  for (;;) {
    kvEntry* entry = nullptr;
    status = kvWatcher_Next(&entry, watcher, 2000);
    if (status != NATS_OK || entry == nullptr) break;  // none: every current entry was read
    entries.emplace_back(kvEntry_Key(entry),
                         std::string(static_cast<const char*>(kvEntry_Value(entry)),
                                     static_cast<std::size_t>(kvEntry_ValueLen(entry))));
    kvEntry_Destroy(entry);
  }
  kvWatcher_Destroy(watcher);
  if (status != NATS_OK) return std::unexpected(explained(problem("reading the presence bucket", status)));
  return entries;
}

bool NatsClient::connected() const {
  return state_ && natsConnection_Status(state_->connection) == NATS_CONN_STATUS_CONNECTED;
}

}  // namespace

std::expected<std::vector<std::string>, LinkProblem> prepare_homes(const LinkSettings& settings,
                                                                   const std::vector<std::string>& homes,
                                                                   std::chrono::milliseconds timeout) {
  auto client = connect_nats(settings, timeout);
  if (!client) return std::unexpected(client.error());
  auto* nats = dynamic_cast<NatsClient*>(client->get());
  if (nats == nullptr) return std::unexpected(LinkProblem{"not a NATS connection"});
  return nats->prepare(homes);
}

}  // namespace lumo
