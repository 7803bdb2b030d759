#include "lumo/mcp/server.hpp"

#include <array>
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/receiver.hpp"
#include "common/unread.hpp"
#include "common/util/json.hpp"
#include "common/util/utc_time.hpp"
#include "lumo/mcp/tools.hpp"

namespace lumo::mcp {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kStateless = "2026-07-28";
constexpr std::array<std::string_view, 2> kHandshakeVersions{"2025-11-25", "2025-06-18"};  // newest first
constexpr std::string_view kVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kChannel = "claude/channel";
constexpr std::size_t kMaxWaitingCalls = 32;

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kUnsupportedVersion = -32022;

std::string json_text(std::string_view text) {
  return json::Value(std::string(text)).dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

std::string supported_versions_json() {
  std::string out = "[" + json_text(kStateless);
  for (std::string_view version : kHandshakeVersions) out += "," + json_text(version);
  return out + "]";
}

bool is_handshake_version(std::string_view version) {
  for (std::string_view known : kHandshakeVersions) {
    if (version == known) return true;
  }
  return false;
}

std::string error_line(std::string_view id, int code, std::string_view message, std::string_view data = {}) {
  std::string line = R"j({"jsonrpc":"2.0","id":)j" + std::string(id) + R"j(,"error":{"code":)j" + std::to_string(code) +
                     R"j(,"message":)j" + json_text(message);
  if (!data.empty()) line += R"j(,"data":)j" + std::string(data);
  return line + "}}";
}

// A result object's members (without braces) made into a response; a
// stateless request's result says it is complete.
std::string result_line(std::string_view id, std::string_view members, bool stateless) {
  std::string body(members);
  if (stateless) body += std::string(body.empty() ? "" : ",") + R"j("resultType":"complete")j";
  return R"j({"jsonrpc":"2.0","id":)j" + std::string(id) + R"j(,"result":{)j" + body + "}}";
}

std::string tool_result_members(const ToolReply& reply) {
  std::string members = R"j("content":[{"type":"text","text":)j" + json_text(reply.text) + "}]";
  if (reply.structured) members += R"j(,"structuredContent":)j" + *reply.structured;
  return members + R"j(,"isError":)j" + (reply.is_error ? "true" : "false");
}

// A member of an object, or nullptr.
const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

class Server {
 public:
  Server(const Home& home, const Perch& perch, const TakePerch& take_perch, std::ostream& out, std::ostream& err)
      : home_(home), perch_(perch), take_perch_(take_perch), out_(out), err_(err), ready_(prepared_.get_future()) {}

  void run(LineReader::Source input);

 private:
  struct Call {
    std::stop_source stop;
    bool cancelled = false;  // guarded by out_lock_
    std::atomic<bool> done = false;
    std::jthread thread;
  };

  struct Request {
    std::string id;  // JSON text; empty for a notification
    std::string method;
    json::Value params;
    bool stateless = false;
  };

  bool write(const std::string& line);
  void diagnostic(const std::string& text);
  void handle(const std::string& line);
  void dispatch(const Request& request);
  void initialize(const Request& request);
  void discover(const Request& request);
  void call_tool(const Request& request);
  void cancel(const json::Value& params);
  void start_pushing();
  bool push_waiting();
  void sweep_calls();
  void prepare();
  void watch_mail(std::stop_token stop);
  std::string instructions() const;

  const Home& home_;
  const Perch& perch_;
  const TakePerch& take_perch_;
  std::ostream& out_;
  std::ostream& err_;
  std::mutex out_lock_;
  bool out_broken_ = false;
  std::mutex err_lock_;

  MailSignal mail_;
  std::promise<void> prepared_;
  std::shared_future<void> ready_;           // the perch is taken (or could not be)
  std::optional<std::string> unprepared_;    // why it could not be, once ready_
  std::unique_ptr<Receiver> receiver_;
  bool channel_declared_ = false;  // by the client's initialize
  std::atomic<bool> pushes_ = false;
  std::mutex push_lock_;

  std::mutex calls_lock_;
  std::map<std::string, std::shared_ptr<Call>> calls_;
  std::stop_source ending_;
  std::jthread watcher_;
};

bool Server::write(const std::string& line) {
  const std::scoped_lock guard(out_lock_);
  if (out_broken_) return false;
  out_ << line << '\n';
  out_.flush();
  if (!out_) out_broken_ = true;
  return !out_broken_;
}

void Server::diagnostic(const std::string& text) {
  const std::scoped_lock guard(err_lock_);
  err_ << "lumo mcp: " << text << '\n';
  err_.flush();
}

std::string Server::instructions() const {
  std::string text = "This session is perch " + json_text(perch_.id) +
                     " on this machine's agent message bus (lumo); other agents write to it by that id. "
                     "Read messages with the inbox tool (peek: true only looks), write with send, "
                     "ring to send and wait for the reply, list to see the other agents.";
  text += pushes_ || channel_declared_ ? " New messages are pushed into the session as they arrive."
                                       : " New messages wait until you read them with the inbox tool.";
  return text;
}

void Server::prepare() {
  if (auto taken = take_perch_(); !taken) {
    unprepared_ = "the perch " + json_text(perch_.id) + " could not be taken: " + taken.error().message;
    diagnostic(*unprepared_);
  } else {
    receiver_ = Receiver::start(home_, perch_, [this](const std::string& text) { diagnostic(text); });
    if (!receiver_->reachable()) diagnostic("cannot listen for direct delivery; messages come through the spool");
  }
  prepared_.set_value();
}

void Server::run(LineReader::Source input) {
  watcher_ = std::jthread([this](std::stop_token stop) {
    prepare();
    if (receiver_) watch_mail(stop);
  });

  LineReader reader(std::move(input), kMaxLineBytes);
  for (;;) {
    auto next = reader.next();
    if (next.kind == LineReader::Kind::End) break;
    if (next.kind == LineReader::Kind::Failed) {
      diagnostic(next.text);
      break;
    }
    if (next.kind == LineReader::Kind::TooLong) {
      write(error_line("null", kInvalidRequest,
                       "the message is longer than " + std::to_string(kMaxLineBytes >> 20) + " MiB; it was skipped"));
      continue;
    }
    if (next.text.find_first_not_of(" \t") == std::string::npos) continue;
    handle(next.text);
    sweep_calls();
  }

  // The input ended: calls still waiting end without an answer.
  ending_.request_stop();
  std::vector<std::shared_ptr<Call>> waiting;
  {
    const std::scoped_lock guard(calls_lock_);
    for (auto& [id, call] : calls_) waiting.push_back(call);
    calls_.clear();
  }
  {
    const std::scoped_lock guard(out_lock_);
    for (auto& call : waiting) call->cancelled = true;
  }
  for (auto& call : waiting) {
    call->stop.request_stop();
    if (call->thread.joinable()) call->thread.join();
  }
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.join();
  receiver_.reset();
}

void Server::handle(const std::string& line) {
  auto parsed = json::parse(line);
  if (!parsed) {
    write(error_line("null", kParseError, "Parse error: the line is not JSON"));
    return;
  }
  const json::Value& message = *parsed;
  if (message.is_array()) {
    write(error_line("null", kInvalidRequest, "Invalid request: batches are not supported; send one message per line"));
    return;
  }
  if (!message.is_object()) {
    write(error_line("null", kInvalidRequest, "Invalid request: a message must be a JSON object"));
    return;
  }
  Request request;
  const json::Value* id = member(message, "id");
  if (id != nullptr) {
    if (!id->is_string() && !id->is_number_integer()) {
      write(error_line("null", kInvalidRequest, "Invalid request: an id must be a string or an integer"));
      return;
    }
    request.id = id->dump(-1, ' ', false, json::Value::error_handler_t::replace);
  }
  const json::Value* method = member(message, "method");
  if (method == nullptr && (member(message, "result") != nullptr || member(message, "error") != nullptr)) {
    return;  // an answer to a request of ours; this server sends none
  }
  const json::Value* version = member(message, "jsonrpc");
  if (version == nullptr || !version->is_string() || version->get<std::string>() != "2.0" || method == nullptr ||
      !method->is_string()) {
    if (!request.id.empty() || id == nullptr) {
      write(error_line(request.id.empty() ? "null" : request.id, kInvalidRequest,
                       "Invalid request: a request needs \"jsonrpc\": \"2.0\" and a method name"));
    }
    return;
  }
  request.method = method->get<std::string>();
  if (const json::Value* params = member(message, "params")) {
    if (!params->is_object()) {
      if (!request.id.empty()) write(error_line(request.id, kInvalidParams, "Invalid params: params must be an object"));
      return;
    }
    request.params = *params;
  } else {
    request.params = json::Value::object();
  }
  // The stateless revision names its version in every request.
  if (const json::Value* meta = member(request.params, "_meta")) {
    if (const json::Value* asked = member(*meta, kVersionKey)) {
      const std::string wanted = asked->is_string() ? asked->get<std::string>() : asked->dump();
      if (wanted == kStateless) {
        request.stateless = true;
      } else if (!is_handshake_version(wanted)) {
        if (!request.id.empty()) {
          write(error_line(request.id, kUnsupportedVersion, "Unsupported protocol version",
                           R"j({"supported":)j" + supported_versions_json() + R"j(,"requested":)j" + json_text(wanted) + "}"));
        }
        return;
      }
    }
  }
  dispatch(request);
}

void Server::dispatch(const Request& request) {
  const std::string& name = request.method;
  if (request.id.empty()) {  // notifications get no answer
    if (name == "notifications/initialized" && channel_declared_) start_pushing();
    if (name == "notifications/cancelled") cancel(request.params);
    return;
  }
  if (name == "initialize") return initialize(request);
  if (name == "server/discover") return discover(request);
  if (name == "ping") {
    write(result_line(request.id, "", request.stateless));
    return;
  }
  if (name == "tools/list") {
    std::string members = R"j("tools":)j" + tool_list_json(pushes_ || channel_declared_);
    if (request.stateless) members += R"j(,"ttlMs":0,"cacheScope":"private")j";
    write(result_line(request.id, members, request.stateless));
    return;
  }
  if (name == "tools/call") return call_tool(request);
  write(error_line(request.id, kMethodNotFound, "Method not found: " + name));
}

void Server::initialize(const Request& request) {
  const json::Value* asked = member(request.params, "protocolVersion");
  if (asked == nullptr || !asked->is_string()) {
    write(error_line(request.id, kInvalidParams, "Invalid params: initialize needs a protocolVersion string"));
    return;
  }
  const std::string wanted = asked->get<std::string>();
  const std::string_view version = is_handshake_version(wanted) ? std::string_view(wanted) : kHandshakeVersions.front();
  if (const json::Value* capabilities = member(request.params, "capabilities")) {
    if (const json::Value* experimental = member(*capabilities, "experimental")) {
      channel_declared_ = member(*experimental, kChannel) != nullptr;
    }
  }
  std::string members = R"j("protocolVersion":)j" + json_text(version) + R"j(,"capabilities":{"tools":{"listChanged":false})j";
  if (channel_declared_) members += R"j(,"experimental":{"claude/channel":{}})j";
  members += R"j(},"serverInfo":{"name":"lumo","title":"lumo agent message bus","version":)j" + json_text(LUMO_VERSION) +
             R"j(},"instructions":)j" + json_text(instructions());
  write(result_line(request.id, members, false));
}

void Server::discover(const Request& request) {
  const std::string members = R"j("supportedVersions":)j" + supported_versions_json() +
                              R"j(,"capabilities":{"tools":{"listChanged":false}},"instructions":)j" +
                              json_text(instructions()) +
                              R"j(,"ttlMs":0,"cacheScope":"private","_meta":{"io.modelcontextprotocol/serverInfo":)j"
                              R"j({"name":"lumo","version":)j" + json_text(LUMO_VERSION) + "}}";
  write(result_line(request.id, members, true));
}

void Server::call_tool(const Request& request) {
  const json::Value* name = member(request.params, "name");
  if (name == nullptr || !name->is_string()) {
    write(error_line(request.id, kInvalidParams, "Invalid params: tools/call needs a tool name"));
    return;
  }
  const json::Value* given = member(request.params, "arguments");
  if (given != nullptr && !given->is_object() && !given->is_null()) {
    write(error_line(request.id, kInvalidParams, "Invalid params: the arguments must be an object"));
    return;
  }
  const json::Value arguments = given != nullptr ? *given : json::Value::object();
  const std::string tool = name->get<std::string>();
  const auto notice = [this](const std::string& text) { diagnostic(text); };
  ready_.wait();
  if (unprepared_) {
    write(result_line(request.id, tool_result_members({true, "This server has no perch: " + *unprepared_ + ".", std::nullopt}),
                      request.stateless));
    return;
  }

  if (!tool_may_wait(tool, arguments)) {
    const ToolContext context{home_, perch_, mail_, ending_.get_token(), notice};
    const std::string id = request.id;
    const bool stateless = request.stateless;
    auto ran = mcp::call_tool(context, tool, arguments, [&](const ToolReply& reply) {
      return write(result_line(id, tool_result_members(reply), stateless));
    });
    if (!ran) write(error_line(request.id, kInvalidParams, "Invalid params: " + ran.error().message));
    return;
  }

  auto call = std::make_shared<Call>();
  {
    const std::scoped_lock guard(calls_lock_);
    if (calls_.contains(request.id)) {
      write(error_line(request.id, kInvalidRequest, "Invalid request: a call with this id is still running"));
      return;
    }
    if (calls_.size() >= kMaxWaitingCalls) {
      write(result_line(request.id,
                        tool_result_members({true,
                                             "Too many calls wait at once (" + std::to_string(kMaxWaitingCalls) +
                                                 "); try again when one has answered.",
                                             std::nullopt}),
                        request.stateless));
      return;
    }
    calls_[request.id] = call;
  }
  call->thread = std::jthread([this, call, request, tool, arguments, notice] {
    // Ends when the call is cancelled or the server ends.
    std::stop_callback ending(ending_.get_token(), [call] { call->stop.request_stop(); });
    const ToolContext context{home_, perch_, mail_, call->stop.get_token(), notice};
    auto ran = mcp::call_tool(context, tool, arguments, [&](const ToolReply& reply) {
      const std::string line = result_line(request.id, tool_result_members(reply), request.stateless);
      const std::scoped_lock guard(out_lock_);
      if (call->cancelled || out_broken_) return false;
      out_ << line << '\n';
      out_.flush();
      if (!out_) out_broken_ = true;
      return !out_broken_;
    });
    if (!ran) write(error_line(request.id, kInvalidParams, "Invalid params: " + ran.error().message));
    call->done = true;
  });
}

void Server::cancel(const json::Value& params) {
  const json::Value* id = member(params, "requestId");
  if (id == nullptr) return;
  const std::string key = id->dump(-1, ' ', false, json::Value::error_handler_t::replace);
  std::shared_ptr<Call> call;
  {
    const std::scoped_lock guard(calls_lock_);
    const auto it = calls_.find(key);
    if (it == calls_.end()) return;  // answered already, or never a waiting call
    call = it->second;
  }
  {
    const std::scoped_lock guard(out_lock_);
    call->cancelled = true;
  }
  call->stop.request_stop();
}

void Server::sweep_calls() {
  std::vector<std::shared_ptr<Call>> finished;
  {
    const std::scoped_lock guard(calls_lock_);
    for (auto it = calls_.begin(); it != calls_.end();) {
      if (it->second->done) {
        finished.push_back(it->second);
        it = calls_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& call : finished) {
    if (call->thread.joinable()) call->thread.join();
  }
}

void Server::start_pushing() {
  pushes_ = true;
  ready_.wait();
  if (!unprepared_) push_waiting();
}

namespace {

// The channel's meta values are strings: the message's id, the one it
// answers and its urgency, when it has them.
std::string optional_meta(const SpoolMessage& message) {
  std::string meta;
  if (!message.envelope.id.empty()) meta += R"j(,"message_id":)j" + json_text(message.envelope.id);
  if (!message.envelope.reply_to.empty()) meta += R"j(,"reply_to":)j" + json_text(message.envelope.reply_to);
  if (message.envelope.urgent) meta += R"j(,"urgent":"true")j";
  return meta;
}

}  // namespace

// Every waiting message as a notification of the host's channel, marked
// delivered once all of them got out.
bool Server::push_waiting() {
  const std::scoped_lock guard(push_lock_);
  auto pushed = take_unread(perch_.dir, [&](const std::vector<SpoolMessage>& batch) {
    for (const SpoolMessage& message : batch) {
      const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(message.created_at));
      const std::string line =
          R"j({"jsonrpc":"2.0","method":"notifications/claude/channel","params":{"content":)j" + json_text(message.body) +
          R"j(,"meta":{"from":)j" + json_text(message.from_id) + R"j(,"time":)j" + json_text(utc_time_text(when)) +
          R"j(,"id":)j" + json_text(std::to_string(message.id)) + optional_meta(message) + "}}}";
      if (!write(line)) return false;
    }
    return true;
  });
  if (!pushed) {
    diagnostic("cannot push new messages: " + pushed.error().message);
    return false;
  }
  return true;
}

void Server::watch_mail(std::stop_token stop) {
  bool pushing_works = true;
  while (!stop.stop_requested()) {
    // While pushing, the spool's marker says when to look; otherwise it stays
    // set until the inbox tool reads, and only stored frames and the
    // periodic look count.
    (void)receiver_->wait(Clock::time_point::max(), pushes_ && pushing_works, stop);
    if (stop.stop_requested()) break;
    mail_.raise();
    if (pushes_) pushing_works = push_waiting();
  }
}

}  // namespace

void serve(const Home& home, const Perch& perch, const TakePerch& take_perch, LineReader::Source input,
           std::ostream& out, std::ostream& err) {
  Server server(home, perch, take_perch, out, err);
  server.run(std::move(input));
}

}  // namespace lumo::mcp
