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
#include "common/util/json.hpp"
#include "common/util/utc_time.hpp"
#include "lumo/mcp/tools.hpp"

namespace lumo::mcp {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kStateless = "2026-07-28";
constexpr std::array<std::string_view, 2> kHandshakeVersions{"2025-11-25", "2025-06-18"};  // newest first
constexpr std::string_view kVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view kServerInfoKey = "io.modelcontextprotocol/serverInfo";
constexpr std::size_t kMaxWaitingCalls = 32;
// Sends that came together answered after one wait for the disk, at most.
constexpr std::size_t kMaxHeldAnswers = 128;

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kUnsupportedVersion = -32022;

std::string json_text(std::string_view text) {
  return json::Value(std::string(text)).dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

// The revisions offered: without the stateless one while the channel is on,
// since it carries no notifications.
std::string supported_versions_json(bool channel) {
  std::string out = channel ? "[" : "[" + json_text(kStateless);
  for (std::string_view version : kHandshakeVersions) out += (out.size() > 1 ? "," : "") + json_text(version);
  return out + "]";
}

std::string server_info_json() {
  return R"j({"name":"lumo","title":"lumo agent message bus","version":)j" + json_text(LUMO_VERSION) + "}";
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
// stateless request's result says it is complete and names the server.
std::string result_line(std::string_view id, std::string_view members, bool stateless) {
  std::string body(members);
  if (stateless) {
    body += std::string(body.empty() ? "" : ",") + R"j("resultType":"complete")j";
    body += R"j(,"_meta":{")j" + std::string(kServerInfoKey) + R"j(":)j" + server_info_json() + "}";
  }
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
  Server(const Home& home, const FindPerch& find_perch, const TakePerch& take_perch, const ServeOptions& options,
         std::ostream& out, std::ostream& err)
      : home_(home), find_perch_(find_perch), take_perch_(take_perch), options_(options), out_(out), err_(err),
        found_(found_promise_.get_future()) {}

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
  void list_tools(const Request& request);
  void call_tool(const Request& request);
  void cancel(const json::Value& params);
  void find();
  Result<void> take();
  void start_noticing();
  void notice_new(std::int64_t& noticed);
  void sweep_calls();
  void answer_held();
  std::string instructions() const;

  const Home& home_;
  const FindPerch& find_perch_;
  const TakePerch& take_perch_;
  const ServeOptions options_;
  std::ostream& out_;
  std::ostream& err_;
  std::mutex out_lock_;
  bool out_broken_ = false;
  std::mutex err_lock_;

  // Once the first answer is out (or input came that is not the handshake),
  // a perch that is not the server's own on first use is taken, with the
  // listener and the spool's watch, beside the calls. Until then the server
  // does only what the handshake needs.
  std::once_flag answered_once_;
  void first_answer_out() {
    std::call_once(answered_once_, [this] {
      taker_ = std::jthread([this] {
        found_.wait();
        if (served_ && !served_->on_first_use && !ending_.stop_requested()) (void)take();
      });
    });
  }

  std::promise<void> found_promise_;
  std::shared_future<void> found_;         // the perch is known (or cannot be)
  std::optional<ServedPerch> served_;      // once found_
  std::optional<std::string> not_found_;   // why it cannot be, once found_
  std::mutex take_lock_;
  std::optional<Result<void>> taken_;      // once taken (or tried), guarded by take_lock_
  std::shared_ptr<Receiver> receiver_;     // while the perch is taken
  std::atomic<bool> initialized_ = false;  // the client said so: notices may go out
  std::atomic<int> waiting_readers_ = 0;   // inbox calls waiting for mail
  std::optional<KeptStores> kept_;         // for the calls on this thread, once one needs them
  // The answers of sends whose messages are committed but not yet known to
  // be on the disk, with their ids: written once they are (answer_held).
  struct HeldAnswer {
    std::string id;
    bool stateless;
    std::string line;
  };
  std::vector<HeldAnswer> held_answers_;

  std::mutex calls_lock_;
  std::map<std::string, std::shared_ptr<Call>> calls_;
  std::stop_source ending_;
  std::jthread finder_;
  std::jthread taker_;
  std::jthread noticer_;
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
  found_.wait();
  std::string text;
  if (served_) {
    text = "This session is perch " + json_text(served_->perch.id) +
           " on this machine's agent message bus (lumo); other agents write to it by that id. ";
  } else {
    text = "This server has no perch on this machine's agent message bus (lumo): " + *not_found_ + ". ";
  }
  text += "Read messages with the inbox tool (peek: true only looks), write with send, "
          "ring to send and wait for the reply, list to see the other agents.";
  text += options_.channel ? " You are told when new messages arrive; read them with the inbox tool."
                           : " New messages wait until you read them with the inbox tool.";
  return text;
}

// Finds the perch, before or beside the first answers.
void Server::find() {
  if (auto found = find_perch_(); found) {
    served_ = std::move(*found);
  } else {
    not_found_ = found.error().message;
    diagnostic("no perch to serve: " + *not_found_);
  }
  found_promise_.set_value();
}

Result<void> Server::take() {
  found_.wait();
  if (!served_) return fail("this server has no perch: " + *not_found_);
  const std::scoped_lock guard(take_lock_);
  if (taken_) return *taken_;
  if (auto done = take_perch_(served_->perch); !done) {
    taken_ = fail("the perch " + json_text(served_->perch.id) + " could not be taken: " + done.error().message);
    diagnostic(taken_->error().message);
    return *taken_;
  }
  receiver_ = Receiver::open(home_, served_->perch);
  if (!receiver_->reachable()) diagnostic("cannot listen for direct delivery; messages come through the spool");
  taken_ = Result<void>();
  if (options_.channel && initialized_) start_noticing();
  return {};
}

void Server::run(LineReader::Source input) {
  if (options_.find_at_once) {
    find();
  } else {
    finder_ = std::jthread([this] { find(); });
  }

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
    // Sends that came together are answered together, once their messages
    // are on the disk: when no further line is there yet, or enough wait.
    if (!reader.has_line() || held_answers_.size() >= kMaxHeldAnswers) answer_held();
    sweep_calls();
  }
  answer_held();

  // The input ended: calls still waiting end without an answer.
  ending_.request_stop();
  first_answer_out();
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
  if (finder_.joinable()) finder_.join();
  if (taker_.joinable()) taker_.join();
  {
    const std::scoped_lock guard(take_lock_);  // no notices start from here on
    noticer_.request_stop();
  }
  if (noticer_.joinable()) noticer_.join();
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
  // The stateless revision names its version, and the client's
  // capabilities, in every request.
  if (const json::Value* meta = member(request.params, "_meta")) {
    if (const json::Value* asked = member(*meta, kVersionKey)) {
      const std::string wanted = asked->is_string() ? asked->get<std::string>() : asked->dump();
      if (wanted == kStateless && !options_.channel) {
        request.stateless = true;
      } else if (!is_handshake_version(wanted)) {
        if (!request.id.empty()) {
          write(error_line(request.id, kUnsupportedVersion, "Unsupported protocol version",
                           R"j({"supported":)j" + supported_versions_json(options_.channel) + R"j(,"requested":)j" +
                               json_text(wanted) + "}"));
        }
        return;
      }
      const json::Value* capabilities = member(*meta, kCapabilitiesKey);
      if (request.stateless && !request.id.empty() && (capabilities == nullptr || !capabilities->is_object())) {
        write(error_line(request.id, kInvalidParams,
                         "Invalid params: a request of revision " + std::string(kStateless) + " names the client's "
                             "capabilities in _meta[\"" + std::string(kCapabilitiesKey) + "\"]"));
        return;
      }
    }
  }
  dispatch(request);
}

void Server::dispatch(const Request& request) {
  const std::string& name = request.method;
  if (name != "initialize" && name != "server/discover") first_answer_out();
  // Whatever else comes is answered after the sends before it.
  const json::Value* tool = name == "tools/call" ? member(request.params, "name") : nullptr;
  if (tool == nullptr || !tool->is_string() || tool->get<std::string>() != "send") answer_held();
  if (request.id.empty()) {  // notifications get no answer
    if (name == "notifications/initialized" && options_.channel) {
      initialized_ = true;
      const std::scoped_lock guard(take_lock_);
      if (taken_ && *taken_) start_noticing();
    }
    if (name == "notifications/cancelled") cancel(request.params);
    return;
  }
  if (name == "initialize") return initialize(request);
  if (name == "server/discover" && !options_.channel) return discover(request);
  if (name == "ping") {
    write(result_line(request.id, "", request.stateless));
    return;
  }
  if (name == "tools/list") return list_tools(request);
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
  std::string members = R"j("protocolVersion":)j" + json_text(version) + R"j(,"capabilities":{"tools":{"listChanged":false})j";
  if (options_.channel) members += R"j(,"experimental":{"claude/channel":{}})j";
  members += R"j(},"serverInfo":)j" + server_info_json() + R"j(,"instructions":)j" + json_text(instructions());
  write(result_line(request.id, members, false));
  first_answer_out();
}

void Server::discover(const Request& request) {
  const std::string members = R"j("supportedVersions":)j" + supported_versions_json(false) +
                              R"j(,"capabilities":{"tools":{"listChanged":false}},"instructions":)j" +
                              json_text(instructions()) + R"j(,"ttlMs":0,"cacheScope":"private")j";
  write(result_line(request.id, members, true));
  first_answer_out();
}

void Server::list_tools(const Request& request) {
  // The list comes whole: there is no page to go on to.
  if (const json::Value* cursor = member(request.params, "cursor"); cursor != nullptr && !cursor->is_null()) {
    write(error_line(request.id, kInvalidParams, "Invalid params: this server gave no cursor; the list comes whole"));
    return;
  }
  std::string members = R"j("tools":)j" + tool_list_json(options_.channel);
  if (request.stateless) members += R"j(,"ttlMs":0,"cacheScope":"private")j";
  write(result_line(request.id, members, request.stateless));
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
  if (!tool_exists(tool)) {
    write(error_line(request.id, kInvalidParams, "Invalid params: no tool named " + json_text(tool)));
    return;
  }
  found_.wait();
  if (tool_needs_perch(tool)) {
    if (auto taken = take(); !taken) {
      write(result_line(request.id, tool_result_members({true, "This server has no perch: " + taken.error().message + ".", std::nullopt}),
                        request.stateless));
      return;
    }
  } else if (!served_) {
    write(result_line(request.id, tool_result_members({true, "This server has no perch: " + *not_found_ + ".", std::nullopt}),
                      request.stateless));
    return;
  }
  const Perch& perch = served_->perch;

  if (!tool_may_wait(tool, arguments)) {
    if (!kept_) kept_.emplace(home_.lumery);
    const ToolContext context{home_, perch, ending_.get_token(), notice, waiting_readers_, &*kept_};
    const std::string id = request.id;
    const bool stateless = request.stateless;
    // A send's answer waits until its message is on the disk.
    const bool held = tool == "send";
    (void)mcp::call_tool(context, tool, arguments, [&](const ToolReply& reply) {
      std::string line = result_line(id, tool_result_members(reply), stateless);
      if (!held) return write(line);
      held_answers_.push_back({id, stateless, std::move(line)});
      return true;
    });
    return;
  }

  auto call = std::make_shared<Call>();
  sweep_calls();  // an id may be used again once its call has answered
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
  call->thread = std::jthread([this, call, request, tool, arguments, notice, &perch] {
    // Ends when the call is cancelled or the server ends.
    std::stop_callback ending(ending_.get_token(), [call] { call->stop.request_stop(); });
    const ToolContext context{home_, perch, call->stop.get_token(), notice, waiting_readers_};
    (void)mcp::call_tool(context, tool, arguments, [&](const ToolReply& reply) {
      const std::string line = result_line(request.id, tool_result_members(reply), request.stateless);
      const std::scoped_lock guard(out_lock_);
      if (call->cancelled || out_broken_) return false;
      out_ << line << '\n';
      out_.flush();
      if (!out_) out_broken_ = true;
      call->done = true;  // answered: its id is free again
      return !out_broken_;
    });
    call->done = true;
  });
}

void Server::answer_held() {
  if (held_answers_.empty()) return;
  auto durable = kept_ ? kept_->make_durable() : Result<void>();
  for (HeldAnswer& answer : held_answers_) {
    if (durable) {
      write(answer.line);
    } else {
      write(result_line(answer.id,
                        tool_result_members({true, "The message may not be stored: " + durable.error().message + ".",
                                             std::nullopt}),
                        answer.stateless));
    }
  }
  held_answers_.clear();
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

// Called with take_lock_ held, once the perch is taken and the client is
// ready for notifications.
void Server::start_noticing() {
  if (noticer_.joinable() || ending_.stop_requested()) return;
  noticer_ = std::jthread([this](std::stop_token stop) {
    Receiver::Waiter waiter(receiver_, [this](const std::string& text) { diagnostic(text); });
    std::int64_t noticed = 0;
    for (;;) {
      notice_new(noticed);
      // The messages stay waiting until the inbox tool reads them, and with
      // them the marker: only stored frames and the periodic look count.
      if (!waiter.wait(Clock::time_point::max(), /*heed_marker=*/false, stop)) break;
    }
  });
}

// One notice of the host's channel for the messages that came since the
// last: who wrote, and that the inbox tool reads them. The messages stay
// waiting; a notice that cannot be written loses nothing. Messages a waiting
// call will return (an expected reply, or mail a waiting inbox call takes)
// get no notice.
void Server::notice_new(std::int64_t& noticed) {
  if (waiting_readers_ > 0) return;
  auto waiting = receiver_->peek();
  if (!waiting) {
    diagnostic("cannot look for new messages: " + waiting.error().message);
    return;
  }
  std::erase_if(*waiting, [&](const SpoolMessage& m) { return m.id <= noticed; });
  if (waiting->empty()) return;
  const std::string line = R"j({"jsonrpc":"2.0","method":"notifications/claude/channel","params":)j" +
                           new_mail_notice_json(*waiting) + "}";
  if (!write(line)) return;
  for (const SpoolMessage& m : *waiting) noticed = std::max(noticed, m.id);
}

}  // namespace

void serve(const Home& home, const FindPerch& find_perch, const TakePerch& take_perch, const ServeOptions& options,
           LineReader::Source input, std::ostream& out, std::ostream& err) {
  Server server(home, find_perch, take_perch, options, out, err);
  server.run(std::move(input));
}

}  // namespace lumo::mcp
