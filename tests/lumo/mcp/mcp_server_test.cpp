// `lumo mcp` driven through its pipes as an agent host drives it: the
// handshake of each revision, every tool's result against the command's own
// --json, tool failures as results and protocol faults as errors, waiting
// calls that are cancelled, mail pushed while a call waits, hostile input,
// and the perch the server takes and gives back.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "common/spool.hpp"
#include "support/json_schema_check.hpp"
#include "support/lumo_cli.hpp"
#include "support/piped_program.hpp"
#include "support/platform_facts.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_home.hpp"
#include "support/spool_rows.hpp"

namespace lumo {
namespace {

using namespace std::chrono_literals;
using testing_support::LiveChild;
using testing_support::PipedProgram;
using testing_support::Ran;
using testing_support::read_file;
using testing_support::run_lumo;
using testing_support::ScopedEnv;
using Json = nlohmann::json;

constexpr auto kAnswer = 10s;  // how long a test waits for an answer that must come

class McpServer : public testing_support::ScratchHome {
 protected:
  void SetUp() override {
    ScratchHome::SetUp();
    lumo_.emplace("LUMO", std::nullopt);
  }
  void TearDown() override {
    server_.reset();
    lumo_.reset();
    ScratchHome::TearDown();
  }

  // Starts `lumo mcp` with the arguments; `perch` is its --perch.
  void start(const std::vector<std::string>& args = {"mcp", "--perch", "me"}) {
    server_ = PipedProgram::start(args, (root() / "mcp.err").string());
    ASSERT_NE(server_, nullptr);
  }

  void send_line(const std::string& line) { ASSERT_TRUE(server_->write(line + "\n")); }

  Json next_message(std::chrono::milliseconds limit = kAnswer) {
    auto line = server_->read_line(limit);
    if (!line) return Json();
    auto parsed = Json::parse(*line, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << *line;
    return parsed;
  }

  std::string next_raw(std::chrono::milliseconds limit = kAnswer) { return server_->read_line(limit).value_or(""); }

  // Sends a request and answers the response with its id (notifications and
  // other responses in between are kept for `pushed`).
  Json request(const Json& id, const std::string& method, const Json& params = Json::object()) {
    send_line(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump());
    return response_to(id);
  }

  Json response_to(const Json& id, std::chrono::milliseconds limit = kAnswer) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      Json message = next_message(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (message.is_null()) break;
      if (message.contains("id") && message["id"] == id) return message;
      pushed_.push_back(message);
    }
    return Json();
  }

  Json initialize(const std::string& version, const Json& capabilities = Json::object()) {
    Json answer = request(0, "initialize",
                          {{"protocolVersion", version}, {"capabilities", capabilities},
                           {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
    send_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    // The perch is taken beside the handshake; a tool call waits for it.
    EXPECT_TRUE(call("ready", "whoami").contains("result"));
    return answer;
  }

  Json call(const Json& id, const std::string& tool, const Json& arguments = Json::object()) {
    return request(id, "tools/call", {{"name", tool}, {"arguments", arguments}});
  }

  void cancel(const Json& id) {
    send_line(Json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"},
                   {"params", {{"requestId", id}, {"reason", "test"}}}}.dump());
  }

  // A perch that an agent holds: a live child process recorded as its pid.
  void hold_perch(const std::string& id, LiveChild& agent) {
    ASSERT_EQ(run_lumo({"join", id, "--pid", std::to_string(agent.pid())}).status, 0);
  }

  std::vector<Json> notices(std::chrono::milliseconds limit);

  std::unique_ptr<PipedProgram> server_;
  std::vector<Json> pushed_;
  std::optional<ScopedEnv> lumo_;
};

// The text block and the structured content of a tool result.
std::string text_of(const Json& response) { return response["result"]["content"][0]["text"].get<std::string>(); }

TEST_F(McpServer, AnswersTheHandshakeOfEachRevision) {
  start();
  const Ran version = run_lumo({"--version"});
  const std::string lumo_version = version.out.substr(version.out.find(' ') + 1, version.out.find('\n') - version.out.find(' ') - 1);
  struct Case {
    std::string asked;
    std::string answered;
  };
  for (const Case& c : std::vector<Case>{{"2025-06-18", "2025-06-18"}, {"2025-11-25", "2025-11-25"},
                                         {"2024-11-05", "2025-11-25"}, {"2030-01-01", "2025-11-25"}}) {
    const Json answer = request(c.asked, "initialize", {{"protocolVersion", c.asked}, {"capabilities", Json::object()}});
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    const Json& result = answer["result"];
    EXPECT_EQ(result["protocolVersion"], c.answered) << "asked " << c.asked;
    EXPECT_EQ(result["capabilities"], Json::parse(R"({"tools":{"listChanged":false}})"));
    EXPECT_EQ(result["serverInfo"]["name"], "lumo");
    EXPECT_EQ(result["serverInfo"]["version"], lumo_version);
    EXPECT_NE(result["instructions"].get<std::string>().find("\"me\""), std::string::npos);
    EXPECT_FALSE(result.contains("resultType"));
  }
  // The initialized notification gets no answer: the next line is the ping's.
  send_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(request("p", "ping"), Json::parse(R"({"jsonrpc":"2.0","id":"p","result":{}})"));
  EXPECT_TRUE(request(1, "initialize", {{"capabilities", Json::object()}}).contains("error"));
}

TEST_F(McpServer, SpeaksTheStatelessRevision) {
  start();
  const Json meta{{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                  {"io.modelcontextprotocol/clientCapabilities", Json::object()}};
  const Json discovered = request(1, "server/discover", {{"_meta", meta}});
  ASSERT_TRUE(discovered.contains("result")) << discovered.dump();
  EXPECT_EQ(discovered["result"]["resultType"], "complete");
  EXPECT_EQ(discovered["result"]["supportedVersions"], Json::parse(R"(["2026-07-28","2025-11-25","2025-06-18"])"));
  EXPECT_EQ(discovered["result"]["capabilities"], Json::parse(R"({"tools":{"listChanged":false}})"));
  EXPECT_EQ(discovered["result"]["_meta"]["io.modelcontextprotocol/serverInfo"]["name"], "lumo");

  // Without any handshake, each request names its version.
  const Json tools = request(2, "tools/list", {{"_meta", meta}});
  EXPECT_EQ(tools["result"]["resultType"], "complete");
  EXPECT_EQ(tools["result"]["tools"].size(), 6u);
  const Json who = call(3, "whoami", Json::object());
  EXPECT_FALSE(who["result"].contains("resultType")) << "a request without the version is a handshake one";
  const Json stateless_who = request(4, "tools/call", {{"name", "whoami"}, {"_meta", meta}});
  EXPECT_EQ(stateless_who["result"]["resultType"], "complete");

  Json old_meta = meta;
  old_meta["io.modelcontextprotocol/protocolVersion"] = "2099-01-01";
  const Json refused = request(5, "tools/list", {{"_meta", old_meta}});
  EXPECT_EQ(refused["error"]["code"], -32022);
  EXPECT_EQ(refused["error"]["data"]["requested"], "2099-01-01");
  EXPECT_EQ(refused["error"]["data"]["supported"][0], "2026-07-28");
}

TEST_F(McpServer, HoldsTheStatelessRevisionToItsRules) {
  start();
  const Json meta{{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                  {"io.modelcontextprotocol/clientCapabilities", Json::object()}};
  // Every result names the server.
  for (const char* method : {"server/discover", "tools/list", "ping"}) {
    const Json answer = request(method, method, {{"_meta", meta}});
    ASSERT_TRUE(answer.contains("result")) << method << ": " << answer.dump();
    EXPECT_EQ(answer["result"]["_meta"]["io.modelcontextprotocol/serverInfo"]["name"], "lumo") << method;
  }
  const Json called = request("call", "tools/call", {{"name", "list"}, {"_meta", meta}});
  EXPECT_EQ(called["result"]["_meta"]["io.modelcontextprotocol/serverInfo"]["name"], "lumo") << called.dump();
  // A request of the revision without the client's capabilities is refused.
  struct Case {
    const char* name;
    Json meta;
  };
  const std::vector<Case> cases{
      {"no capabilities", {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"}}},
      {"capabilities that are no object",
       {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"}, {"io.modelcontextprotocol/clientCapabilities", "all"}}},
  };
  for (const Case& c : cases) {
    for (const char* method : {"tools/list", "tools/call", "server/discover"}) {
      const Json refused = request(method, method, {{"name", "list"}, {"_meta", c.meta}});
      EXPECT_EQ(refused["error"]["code"], -32602) << c.name << ", " << method << ": " << refused.dump();
    }
  }
  // A cursor the server never gave is refused, in every revision.
  EXPECT_EQ(request("c1", "tools/list", {{"cursor", "page-2"}, {"_meta", meta}})["error"]["code"], -32602);
  EXPECT_EQ(request("c2", "tools/list", {{"cursor", "page-2"}})["error"]["code"], -32602);
  EXPECT_TRUE(request("c3", "tools/list", {{"_meta", meta}}).contains("result"));
  // The handshake revisions' results are as before.
  const Json handshake = request(0, "initialize", {{"protocolVersion", "2025-11-25"}, {"capabilities", Json::object()}});
  EXPECT_FALSE(handshake["result"].contains("_meta"));
}

TEST_F(McpServer, WithTheChannelOnlyTheHandshakeRevisionsAreOffered) {
  start({"mcp", "--perch", "me", "--channel"});
  const Json meta{{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                  {"io.modelcontextprotocol/clientCapabilities", Json::object()}};
  EXPECT_EQ(request(1, "server/discover", {{"_meta", meta}})["error"]["code"], -32022);
  EXPECT_EQ(request(2, "server/discover")["error"]["code"], -32601) << "a probe without a version finds no such method";
  const Json refused = request(3, "tools/list", {{"_meta", meta}});
  EXPECT_EQ(refused["error"]["code"], -32022);
  EXPECT_EQ(refused["error"]["data"]["supported"], Json::parse(R"(["2025-11-25","2025-06-18"])"));
  const Json answer = initialize("2025-06-18");
  EXPECT_EQ(answer["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(answer["result"]["capabilities"]["experimental"], Json::parse(R"({"claude/channel":{}})"));
}

TEST_F(McpServer, ToolResultsAreTheCommandsOwnJson) {
  LiveChild agent;
  hold_perch("bob", agent);
  start();
  initialize("2025-11-25");
  const Json tools = request(1, "tools/list");
  std::vector<std::string> names;
  for (const Json& tool : tools["result"]["tools"]) {
    names.push_back(tool["name"]);
    for (const char* key : {"title", "description", "inputSchema", "outputSchema", "annotations"}) {
      EXPECT_TRUE(tool.contains(key)) << tool["name"] << " lacks " << key;
    }
    EXPECT_EQ(tool["inputSchema"]["type"], "object");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"send", "ring", "inbox", "status", "list", "whoami"}));

  // send: the outcome `lumo send --json` prints for the same target state.
  const Json sent = call(2, "send", {{"to", "bob"}, {"body", "hello bob"}});
  ASSERT_TRUE(sent.contains("result")) << sent.dump();
  EXPECT_EQ(sent["result"]["isError"], false);
  EXPECT_EQ(text_of(sent), R"({"target":"bob","status":"sent","queued":false})");
  EXPECT_EQ(sent["result"]["structuredContent"], Json::parse(text_of(sent)));
  EXPECT_EQ(text_of(sent) + "\n", run_lumo({"send", "--from", "me", "--json", "bob", "again"}).out);

  // list and whoami: byte for byte what the commands print.
  const Json listed = call(3, "list");
  EXPECT_EQ(text_of(listed) + "\n", run_lumo({"list", "--json"}).out);
  EXPECT_EQ(listed["result"]["structuredContent"], Json::parse(text_of(listed)));
  const Json who = call(4, "whoami");
  {
    ScopedEnv as_me("LUMO", "me");
    EXPECT_EQ(text_of(who) + "\n", run_lumo({"whoami", "--json"}).out);
  }

  // inbox: the array `inbox --json` prints, as {"messages": [...]}.
  ASSERT_EQ(run_lumo({"send", "--from", "bob", "me", "first"}).status, 0);
  ASSERT_EQ(run_lumo({"send", "--from", "bob", "me", "second"}).status, 0);
  const Ran peeked = run_lumo({"inbox", "me", "--peek", "--json"});
  const Json taken = call(5, "inbox");
  EXPECT_EQ(text_of(taken), R"({"messages":)" + peeked.out.substr(0, peeked.out.size() - 1) + "}");
  EXPECT_EQ(taken["result"]["structuredContent"]["messages"].size(), 2u);
  EXPECT_EQ(text_of(call(6, "inbox")), R"({"messages":[]})") << "the messages were marked delivered";

  // An answer linked to what it answers, and status: `status --json` as {"sent": [...]}.
  const std::string first_id = taken["result"]["structuredContent"]["messages"][0].value("message_id", "");
  const Json answered = call(7, "send", {{"to", "bob"}, {"body", "got it"}, {"reply_to", first_id}});
  EXPECT_EQ(answered["result"]["isError"], false) << answered.dump();
  const auto at_bob = testing_support::output_json(run_lumo({"inbox", "bob", "--json"}));
  ASSERT_FALSE(at_bob.empty());
  EXPECT_EQ(at_bob.back()["reply_to"], first_id);
  EXPECT_EQ(at_bob.back()["re"], "first");
  const Json status = call(8, "status");
  const Ran status_cli = run_lumo({"status", "--from", "me", "--json"});
  EXPECT_EQ(text_of(status), R"({"sent":)" + status_cli.out.substr(0, status_cli.out.size() - 1) + "}");
  EXPECT_EQ(status["result"]["structuredContent"]["sent"].size(), 3u);  // hello bob, again, got it
  EXPECT_EQ(status["result"]["structuredContent"]["sent"][0]["state"], "delivered");
}

// Each tool's result, for a call of every kind it answers, holds to the
// output schema tools/list gives for it: a field a result gains that its
// schema lacks (or the other way round) fails here.
TEST_F(McpServer, EveryResultHoldsToItsToolsOutputSchema) {
  LiveChild agent;
  hold_perch("bob", agent);
  {
    LiveChild gone;
    hold_perch("carol", gone);
    gone.kill_and_reap();
  }
  start();
  initialize("2025-11-25");
  const Json tools = request(1, "tools/list");
  std::map<std::string, Json> schemas;
  for (const Json& tool : tools["result"]["tools"]) schemas[tool["name"]] = tool["outputSchema"];
  ASSERT_EQ(schemas.size(), 6u) << tools.dump();

  // A message of bob's that answers one of ours, so that the inbox shows its "re".
  const Json asked = call(2, "send", {{"to", "bob"}, {"body", "question"}});
  ASSERT_EQ(asked["result"]["isError"], false) << asked.dump();
  const auto at_bob = testing_support::output_json(run_lumo({"inbox", "bob", "--json"}));
  ASSERT_EQ(at_bob.size(), 1u);
  const std::string question_id = at_bob[0]["message_id"];
  ASSERT_EQ(run_lumo({"send", "--from", "bob", "--reply-to", question_id, "me", "answer"}).status, 0);
  ASSERT_EQ(run_lumo({"send", "--from", "bob", "--urgent", "me", "urgent note"}).status, 0);

  struct Case {
    const char* name;
    const char* tool;
    Json arguments;
    bool is_error;
  };
  const std::vector<Case> cases{
      {"whoami", "whoami", Json::object(), false},
      {"list", "list", Json::object(), false},
      {"a send to a live agent", "send", {{"to", "bob"}, {"body", "hello"}}, false},
      {"a send that queues", "send", {{"to", "carol"}, {"body", "hello"}, {"urgent", true}}, false},
      {"a send to no perch", "send", {{"to", "nobody"}, {"body", "hello"}}, true},
      {"an empty send", "send", {{"to", "bob"}, {"body", " "}}, true},
      {"a ring no one answers", "ring", {{"to", "carol"}, {"body", "there?"}, {"timeout", 0}}, false},
      {"a ring to no perch", "ring", {{"to", "nobody"}, {"body", "there?"}, {"timeout", 0}}, true},
      {"an inbox looked at", "inbox", {{"peek", true}}, false},
      {"an inbox taken", "inbox", {{"limit", 10}}, false},
      {"an empty inbox", "inbox", Json::object(), false},
      {"status", "status", Json::object(), false},
      {"status of one message", "status", {{"message_id", question_id}}, false},
  };
  std::set<std::string> covered;
  std::map<std::string, Json> results;
  int id = 10;
  for (const Case& c : cases) {
    const Json answer = call(++id, c.tool, c.arguments);
    ASSERT_TRUE(answer.contains("result")) << c.name << ": " << answer.dump();
    const Json& result = answer["result"];
    EXPECT_EQ(result["isError"], c.is_error) << c.name << ": " << answer.dump();
    ASSERT_TRUE(result.contains("structuredContent")) << c.name << ": " << answer.dump();
    const Json& structured = result["structuredContent"];
    if (!c.is_error) {
      EXPECT_EQ(structured, Json::parse(text_of(answer))) << c.name;
    }
    const auto problems = testing_support::schema_problems(schemas[c.tool], structured);
    EXPECT_TRUE(problems.empty()) << c.name << ": " << structured.dump() << "\n" << testing::PrintToString(problems);
    covered.insert(c.tool);
    results[c.name] = structured;
  }
  for (const auto& [name, schema] : schemas) EXPECT_TRUE(covered.contains(name)) << "no call of " << name;
  EXPECT_EQ(results["an inbox taken"]["messages"].size(), 2u);
  EXPECT_EQ(results["an inbox taken"]["messages"][1]["re"], "question");
  EXPECT_EQ(results["status"]["sent"].size(), 4u);

  // The check itself: a field the schema does not name, one it requires
  // that is missing, a value of another type or outside its list fail it.
  const Json sent = results["a send to a live agent"];
  const Json listed = results["list"];
  ASSERT_FALSE(listed["online"].empty());
  struct Broken {
    const char* name;
    const char* tool;
    Json value;
  };
  std::vector<Broken> broken{{"a field added", "send", sent}, {"a field missing", "send", sent},
                             {"a type changed", "send", sent}, {"a status not listed", "send", sent},
                             {"a field added to a row", "list", listed}};
  broken[0].value["route"] = "spool";
  broken[1].value.erase("queued");
  broken[2].value["queued"] = "no";
  broken[3].value["status"] = "delivered";
  broken[4].value["online"][0]["cwd"] = "/tmp";
  for (const Broken& b : broken) {
    EXPECT_FALSE(testing_support::schema_problems(schemas[b.tool], b.value).empty()) << b.name;
  }
}

// Sends that come together are answered together, each after its message
// is stored, in the order they came, with whatever else came between them
// answered after the sends before it.
TEST_F(McpServer, SendsThatComeTogetherAreEachAnsweredOnceStored) {
  {
    LiveChild gone;
    hold_perch("carol", gone);
    gone.kill_and_reap();
  }
  start();
  initialize("2025-11-25");
  // The server keeps the spool from its first send on.
  ASSERT_EQ(call("first", "send", {{"to", "carol"}, {"body", "first"}})["result"]["isError"], false);
  constexpr int kSends = 60;
  std::string lines;
  for (int i = 0; i < kSends; ++i) {
    lines += Json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/call"},
                  {"params", {{"name", "send"}, {"arguments", {{"to", "carol"}, {"body", "note " + std::to_string(i)}}}}}}
                 .dump() +
             "\n";
    if (i == kSends / 2) lines += R"({"jsonrpc":"2.0","id":"between","method":"ping"})" "\n";
  }
  ASSERT_TRUE(server_->write(lines));
  std::vector<Json> ids;
  for (int i = 0; i <= kSends; ++i) {
    const Json answer = next_message();
    ASSERT_TRUE(answer.contains("id")) << answer.dump();
    ids.push_back(answer["id"]);
    if (answer["id"] == "between") continue;
    EXPECT_EQ(answer["result"]["structuredContent"]["status"], "queued") << answer.dump();
    // Answered only once stored: the spool holds it when its answer is read.
    const auto bodies = testing_support::spool_bodies(perch_of("carol").dir);
    EXPECT_TRUE(std::ranges::find(bodies, "note " + answer["id"].dump()) != bodies.end()) << answer.dump();
  }
  std::vector<Json> expected;
  for (int i = 0; i <= kSends / 2; ++i) expected.push_back(i);
  expected.push_back("between");
  for (int i = kSends / 2 + 1; i < kSends; ++i) expected.push_back(i);
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(testing_support::spool_bodies(perch_of("carol").dir).size(), static_cast<std::size_t>(kSends + 1));
  // The spool's log is emptied into it as the sends go on instead of
  // growing with each (which would make every wait for the disk write its
  // size too): it stays far below the pages of all sixty.
  const auto log = perch_of("carol").dir / "spool.db-wal";
  ASSERT_TRUE(std::filesystem::exists(log));
  EXPECT_LT(std::filesystem::file_size(log), 400'000u);
}

// The server keeps a perch's spool open from one send to the next; a perch
// directory moved away and replaced by a link to it meanwhile is not
// written through the link, nor through what the server still holds open.
TEST_F(McpServer, AKeptSpoolIsNotWrittenOnceItsPerchIsALink) {
  if (!testing_support::can_create_symlinks(root())) GTEST_SKIP() << "this system makes no symbolic links here";
  {
    LiveChild gone;
    hold_perch("carol", gone);
    gone.kill_and_reap();
  }
  start();
  initialize("2025-11-25");
  const Json first = call(1, "send", {{"to", "carol"}, {"body", "first"}});
  ASSERT_EQ(first["result"]["structuredContent"]["status"], "queued") << first.dump();
  const std::filesystem::path dir = perch_of("carol").dir;
  const std::filesystem::path moved = root() / "outside-carol";
  std::filesystem::rename(dir, moved);
  std::filesystem::create_directory_symlink(moved, dir);
  const Json second = call(2, "send", {{"to", "carol"}, {"body", "second"}});
  ASSERT_TRUE(second.contains("result")) << second.dump();
  EXPECT_NE(second["result"]["structuredContent"].value("status", ""), "queued") << second.dump();
  EXPECT_EQ(testing_support::spool_bodies(moved), std::vector<std::string>{"first"}) << "nothing written outside";
}

TEST_F(McpServer, ToolFailuresAreResultsTheModelCanActOn) {
  LiveChild agent;
  hold_perch("bob", agent);
  start();
  initialize("2025-06-18");
  struct Case {
    const char* name;
    const char* tool;
    Json arguments;
    const char* says;  // part of the sentence
  };
  const std::vector<Case> cases{
      {"no such perch", "send", {{"to", "nobody"}, {"body", "x"}}, "No perch named \"nobody\""},
      {"an empty message", "send", {{"to", "bob"}, {"body", "  \n "}}, "the message is empty"},
      {"a body with NUL", "send", {{"to", "bob"}, {"body", std::string("a\0b", 3)}}, "NUL"},
      {"a missing body", "send", {{"to", "bob"}}, "\"body\" is required"},
      {"a number for a string", "send", {{"to", 7}, {"body", "x"}}, "\"to\" must be a string"},
      {"an unknown argument", "send", {{"to", "bob"}, {"body", "x"}, {"cc", "carol"}}, "unknown argument \"cc\""},
      {"a reply_to that is no id", "send", {{"to", "bob"}, {"body", "x"}, {"reply_to", "42"}}, "reply_to must be"},
      {"a status of no id", "status", {{"message_id", "nope"}}, "message_id must be"},
      {"ringing oneself", "ring", {{"to", "me"}, {"body", "x"}}, "own perch"},
      {"a negative wait", "inbox", {{"wait", -1}}, "\"wait\" must be a number of seconds"},
      {"a limit of 0", "inbox", {{"limit", 0}}, "\"limit\" must be a whole number"},
      {"a string for peek", "inbox", {{"peek", "yes"}}, "\"peek\" must be true or false"},
      {"arguments for whoami", "whoami", {{"x", 1}}, "unknown argument \"x\""},
  };
  int id = 100;
  for (const Case& c : cases) {
    const Json answer = call(++id, c.tool, c.arguments);
    ASSERT_TRUE(answer.contains("result")) << c.name << ": " << answer.dump();
    EXPECT_EQ(answer["result"]["isError"], true) << c.name;
    EXPECT_NE(text_of(answer).find(c.says), std::string::npos) << c.name << ": " << text_of(answer);
  }
  const Json no_perch = call(++id, "send", {{"to", "nobody"}, {"body", "x"}});
  EXPECT_EQ(no_perch["result"]["structuredContent"], Json::parse(R"({"target":"nobody","status":"no_perch","queued":false})"));
  EXPECT_TRUE(testing_support::spool_bodies(perch_of("bob").dir).empty()) << "nothing reached bob";
}

TEST_F(McpServer, ProtocolFaultsAreErrorsAndTheServerGoesOn) {
  start();
  struct Case {
    const char* name;
    std::string line;
    int code;
  };
  const std::vector<Case> cases{
      {"not JSON", "{\"jsonrpc\":\"2.0\",\"id\":1,\"meth", -32700},
      {"a batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", -32600},
      {"an object for an id", R"({"jsonrpc":"2.0","id":{},"method":"ping"})", -32600},
      {"no jsonrpc member", R"({"id":1,"method":"ping"})", -32600},
      {"an unknown method", R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", -32601},
      {"params that are a list", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":[1]})", -32602},
      {"an unknown tool", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"stop"}})", -32602},
      {"a tool name that is a number", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":5}})", -32602},
      {"arguments that are a string", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list","arguments":"x"}})", -32602},
      {"ten MiB of garbage", std::string(10u << 20, 'x'), -32700},
      {"a line past the limit", "[" + std::string(65u << 20, ' ') + "]", -32600},
  };
  for (const Case& c : cases) {
    send_line(c.line);
    const Json answer = next_message(30s);
    ASSERT_TRUE(answer.contains("error")) << c.name << ": " << answer.dump();
    EXPECT_EQ(answer["error"]["code"], c.code) << c.name;
    EXPECT_EQ(request("alive", "ping")["result"], Json::object()) << "after " << c.name;
  }
  // A notification of any kind gets no answer.
  send_line(R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{}})");
  send_line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"never"}})");
  EXPECT_EQ(request("after", "ping")["id"], "after");
}

TEST_F(McpServer, ACancelledWaitAnswersNothingAndConsumesNothing) {
  LiveChild agent;
  hold_perch("bob", agent);
  start();
  initialize("2025-11-25");
  send_line(R"({"jsonrpc":"2.0","id":"wait","method":"tools/call","params":{"name":"inbox","arguments":{"wait":30}}})");
  send_line(R"({"jsonrpc":"2.0","id":"ring","method":"tools/call","params":{"name":"ring","arguments":{"to":"bob","body":"are you there?","timeout":30}}})");
  std::this_thread::sleep_for(300ms);
  const auto cancelled_at = std::chrono::steady_clock::now();
  cancel("wait");
  cancel("ring");
  // Other requests are answered meanwhile, and the cancelled ones never.
  EXPECT_EQ(request("ping", "ping")["id"], "ping");
  ASSERT_EQ(run_lumo({"send", "--from", "bob", "me", "arrived after the cancel"}).status, 0);
  EXPECT_TRUE(response_to("wait", 1500ms).is_null());
  EXPECT_TRUE(response_to("ring", 100ms).is_null());
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, testing_support::time_bound(5s));
  // The message the cancelled wait would have shown still waits.
  const Json taken = call("later", "inbox");
  ASSERT_EQ(taken["result"]["structuredContent"]["messages"].size(), 1u) << taken.dump();
  EXPECT_EQ(taken["result"]["structuredContent"]["messages"][0]["body"], "arrived after the cancel");
}

TEST_F(McpServer, AWaitingInboxAnswersWhenMailComes) {
  start();
  initialize("2025-11-25");
  send_line(R"({"jsonrpc":"2.0","id":"wait","method":"tools/call","params":{"name":"inbox","arguments":{"wait":20}}})");
  std::this_thread::sleep_for(300ms);
  const auto sent_at = std::chrono::steady_clock::now();
  ASSERT_EQ(run_lumo({"send", "--from", "carol", "me", "news"}).status, 0);
  const Json answer = response_to("wait");
  EXPECT_LT(std::chrono::steady_clock::now() - sent_at, testing_support::time_bound(3s));
  ASSERT_EQ(answer["result"]["structuredContent"]["messages"].size(), 1u) << answer.dump();
  EXPECT_EQ(answer["result"]["structuredContent"]["messages"][0]["from"], "carol");
  // A wait that sees nothing answers an empty list at its end.
  const auto asked_at = std::chrono::steady_clock::now();
  EXPECT_EQ(text_of(call("short", "inbox", {{"wait", 0.5}})), R"({"messages":[]})");
  EXPECT_GE(std::chrono::steady_clock::now() - asked_at, 450ms);
}

// The channel notifications among what the server wrote so far and writes
// within `limit`; other lines are kept for `response_to`.
std::vector<Json> McpServer::notices(std::chrono::milliseconds limit) {
  std::vector<Json> found;
  std::vector<Json> kept;
  for (Json& message : pushed_) {
    (message.value("method", "") == "notifications/claude/channel" ? found : kept).push_back(std::move(message));
  }
  pushed_ = std::move(kept);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    Json message = next_message(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (message.is_null()) break;
    (message.value("method", "") == "notifications/claude/channel" ? found : pushed_).push_back(std::move(message));
  }
  return found;
}

TEST_F(McpServer, AChannelHostIsToldOfEachMessageOnceAndReadsItOnceByTheTool) {
  LiveChild agent;
  hold_perch("me", agent);
  ASSERT_EQ(run_lumo({"leave", "me"}).status, 0);
  ASSERT_EQ(run_lumo({"send", "--from", "carol", "me", "waiting before the start"}).status, 0);
  start({"mcp", "--perch", "me", "--channel"});
  // The server declares the channel, whatever the client declares.
  const Json answer = initialize("2025-11-25");
  EXPECT_EQ(answer["result"]["capabilities"]["experimental"], Json::parse(R"({"claude/channel":{}})"));
  EXPECT_NE(answer["result"]["instructions"].get<std::string>().find("told when new messages arrive"), std::string::npos);

  std::vector<Json> told = notices(2s);
  ASSERT_EQ(told.size(), 1u) << "the message waiting at the start";
  EXPECT_EQ(told[0]["params"]["content"], "1 new message from carol; read it with the inbox tool.");
  EXPECT_EQ(told[0]["params"]["meta"], Json::parse(R"({"count":"1","from":"carol"})"));
  ASSERT_EQ(run_lumo({"send", "--from", "dave", "me", "one"}).status, 0);
  ASSERT_EQ(run_lumo({"send", "--from", "dave", "--urgent", "me", "two"}).status, 0);
  for (const Json& more : notices(2s)) told.push_back(more);
  ASSERT_GE(told.size(), 2u);
  std::size_t counted = 0;
  for (const Json& notice : told) counted += std::stoul(notice["params"]["meta"]["count"].get<std::string>());
  EXPECT_EQ(counted, 3u) << "each message told of once";
  EXPECT_TRUE(notices(1500ms).empty()) << "nothing is told twice";

  // A notice delivers nothing: the tool reads each message once.
  EXPECT_EQ(testing_support::output_json(run_lumo({"inbox", "me", "--peek", "--json"})).size(), 3u);
  const Json taken = call("read", "inbox");
  ASSERT_EQ(taken["result"]["structuredContent"]["messages"].size(), 3u) << taken.dump();
  EXPECT_EQ(text_of(call("again", "inbox")), R"({"messages":[]})");
  EXPECT_TRUE(notices(1500ms).empty()) << "read messages are not told of";
}

TEST_F(McpServer, AChannelNoticeThatCannotBeWrittenLeavesTheMessageUnread) {
  LiveChild agent;
  hold_perch("me", agent);
  ASSERT_EQ(run_lumo({"leave", "me"}).status, 0);
  ASSERT_EQ(run_lumo({"send", "--from", "carol", "me", "for the notice"}).status, 0);
  start({"mcp", "--perch", "me", "--channel"});
  initialize("2025-11-25");
  // The host stops reading: every line the server writes from here on fails.
  server_->close_output();
  ASSERT_EQ(run_lumo({"send", "--from", "carol", "me", "after the host went"}).status, 0);
  std::this_thread::sleep_for(1500ms);
  server_->close_input();
  server_->wait(5s);
  const auto waiting = testing_support::output_json(run_lumo({"inbox", "me", "--peek", "--json"}));
  ASSERT_EQ(waiting.size(), 2u) << "no notice marked a message delivered";
}

TEST_F(McpServer, ARingWhileTheChannelIsOnReturnsItsReplyAndTellsOfIt) {
  LiveChild agent;
  hold_perch("bob", agent);
  start({"mcp", "--perch", "me", "--channel"});
  initialize("2025-11-25");
  send_line(R"({"jsonrpc":"2.0","id":"ring","method":"tools/call","params":{"name":"ring","arguments":{"to":"bob","body":"ping","timeout":30}}})");
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(run_lumo({"send", "--from", "carol", "me", "not the reply"}).status, 0);
  ASSERT_EQ(run_lumo({"send", "--from", "bob", "me", "pong"}).status, 0);
  const Json rung = response_to("ring");
  ASSERT_TRUE(rung.contains("result")) << rung.dump();
  EXPECT_EQ(rung["result"]["structuredContent"]["status"], "sent_and_replied");
  EXPECT_EQ(rung["result"]["structuredContent"]["reply"], "pong");
  std::size_t told_of_bob = 0;
  for (const Json& notice : notices(1500ms)) {
    told_of_bob += notice["params"]["meta"]["from"].get<std::string>().find("bob") != std::string::npos;
  }
  EXPECT_EQ(told_of_bob, 0u) << "the reply the ring took is not told of";
  const Json rest = call("rest", "inbox");
  ASSERT_EQ(rest["result"]["structuredContent"]["messages"].size(), 1u) << rest.dump();
  EXPECT_EQ(rest["result"]["structuredContent"]["messages"][0]["body"], "not the reply");
}

TEST_F(McpServer, AfterARingThePerchStillTakesMessagesDirectly) {
  LiveChild agent;
  hold_perch("bob", agent);
  start();
  initialize("2025-11-25");
  send_line(R"({"jsonrpc":"2.0","id":"ring","method":"tools/call","params":{"name":"ring","arguments":{"to":"bob","body":"ping","timeout":30}}})");
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(run_lumo({"send", "--from", "bob", "me", "pong"}).status, 0);
  const Json rung = response_to("ring");
  ASSERT_EQ(rung["result"]["structuredContent"]["reply"], "pong") << rung.dump();

  // The server's own listener still answers for its perch.
  const Ran direct = run_lumo({"send", "--from", "bob", "me", "after the ring"});
  EXPECT_NE(direct.out.find("delivered to me (running agent)"), std::string::npos) << direct.out << direct.err;
  const Json read = call("read", "inbox");
  EXPECT_EQ(read["result"]["structuredContent"]["messages"].size(), 1u) << read.dump();

  // A waiting inbox call hears of a send at once.
  for (int round = 0; round < 3; ++round) {
    send_line(R"({"jsonrpc":"2.0","id":"wait","method":"tools/call","params":{"name":"inbox","arguments":{"wait":20}}})");
    std::this_thread::sleep_for(300ms);
    std::chrono::steady_clock::time_point sent_at;
    std::thread sender([&sent_at] {
      (void)run_lumo({"send", "--from", "bob", "me", "quick"});
      sent_at = std::chrono::steady_clock::now();  // the sender's lumo ends once the frame is confirmed
    });
    const Json answer = response_to("wait");
    const auto answered_at = std::chrono::steady_clock::now();
    sender.join();
    ASSERT_EQ(answer["result"]["structuredContent"]["messages"].size(), 1u) << answer.dump();
    EXPECT_LT(answered_at - sent_at, testing_support::time_bound(100ms)) << "round " << round;
  }
}

TEST_F(McpServer, WithoutTheChannelMailWaitsForTheInboxTool) {
  start();
  const Json answer = initialize("2025-11-25");
  EXPECT_FALSE(answer["result"]["capabilities"].contains("experimental"));
  ASSERT_EQ(run_lumo({"send", "--from", "carol", "me", "for the inbox"}).status, 0);
  EXPECT_TRUE(next_message(1500ms).is_null()) << "nothing is pushed";
  const Json tools = request(1, "tools/list");
  for (const Json& tool : tools["result"]["tools"]) {
    if (tool["name"] == "inbox") {
      EXPECT_NE(tool["description"].get<std::string>().find("not pushed"), std::string::npos);
    }
  }
  EXPECT_EQ(call(2, "inbox")["result"]["structuredContent"]["messages"][0]["body"], "for the inbox");
}

TEST_F(McpServer, TakesAPerchOfItsOwnAndGivesItBack) {
  // Without --perch and $LUMO, the server takes a perch named after the
  // project directory, live while it runs and left when its input ends.
  start({"mcp"});
  const Json answer = initialize("2025-11-25");
  const Json who = call(1, "whoami");
  const std::string id = who["result"]["structuredContent"]["lumo_id"];
  EXPECT_TRUE(who["result"]["structuredContent"]["is_live"]);
  EXPECT_NE(answer["result"]["instructions"].get<std::string>().find(id), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(perch_of(id).dir / "ready"));
  server_->close_input();
  EXPECT_EQ(server_->wait(5s), 0);
  EXPECT_FALSE(std::filesystem::exists(perch_of(id).dir / "ready")) << "the server left the perch it took";

  // A perch another agent holds is served as it is and not left.
  LiveChild agent;
  hold_perch("held", agent);
  const std::string record = read_file(perch_of("held").dir / "info.json");
  start({"mcp", "--perch", "held"});
  initialize("2025-11-25");
  EXPECT_EQ(call(2, "whoami")["result"]["structuredContent"]["lumo_id"], "held");
  server_->close_input();
  EXPECT_EQ(server_->wait(5s), 0);
  EXPECT_TRUE(std::filesystem::exists(perch_of("held").dir / "ready"));
  EXPECT_EQ(read_file(perch_of("held").dir / "info.json"), record);
}

TEST_F(McpServer, AServerOfNoSessionTakesItsPerchOnlyWhenAToolNeedsIt) {
  // Handshake, tool list and the list tool need no perch: nothing is written.
  start({"mcp"});
  const Json answer = request(0, "initialize", {{"protocolVersion", "2025-11-25"}, {"capabilities", Json::object()}});
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  send_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_TRUE(request(1, "tools/list").contains("result"));
  EXPECT_EQ(call(2, "list")["result"]["isError"], false);
  server_->close_input();
  EXPECT_EQ(server_->wait(5s), 0);
  const auto lumery = root() / "zet" / "lumery";
  EXPECT_TRUE(!std::filesystem::exists(lumery) || std::filesystem::is_empty(lumery)) << "no perch record is left";
  EXPECT_TRUE(testing_support::output_json(run_lumo({"list", "--json"})).empty() ||
              run_lumo({"list", "--json"}).out == "{\"online\":[],\"offline\":[]}\n")
      << run_lumo({"list", "--json"}).out;
}

TEST_F(McpServer, ServesThePerchItsHostSessionJoined) {
  // The start hook and the server both run under this test process, which
  // is thus their host; the session's key reaches the server as the host
  // passes it.
  ScopedEnv no_env_file("CLAUDE_ENV_FILE", std::nullopt);
  const auto hook = [](const std::string& event, const std::string& session) {
    const std::string name = event == "session-start" ? "SessionStart" : "SessionEnd";
    return run_lumo({"hook", event}, R"({"session_id":")" + session + R"(","cwd":"/work/My Project","hook_event_name":")" +
                                         name + R"(","source":"startup"})");
  };
  const auto perch_named_in = [](const Json& answer) {
    const std::string text = answer["result"]["instructions"];
    const auto open = text.find('"');
    return text.substr(open + 1, text.find('"', open + 1) - open - 1);
  };
  std::string first;
  {
    ScopedEnv session("CLAUDE_CODE_SESSION_ID", "session-a");
    ASSERT_EQ(hook("session-start", "session-a").status, 0);
    start({"mcp"});
    const Json answer = initialize("2025-11-25");
    first = call(1, "whoami")["result"]["structuredContent"]["lumo_id"];
    EXPECT_TRUE(first.starts_with("my-project-")) << first;
    EXPECT_EQ(perch_named_in(answer), first);
    server_->close_input();
    EXPECT_EQ(server_->wait(5s), 0);
    EXPECT_TRUE(std::filesystem::exists(perch_of(first).dir / "ready")) << "the session's perch stays the session's";
    ASSERT_EQ(hook("session-end", "session-a").status, 0);
  }
  // A server the host starts before the session's hook ran waits for it.
  ScopedEnv session("CLAUDE_CODE_SESSION_ID", "session-b");
  start({"mcp"});
  send_line(Json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
                 {"params", {{"protocolVersion", "2025-11-25"}, {"capabilities", Json::object()}}}}.dump());
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(hook("session-start", "session-b").status, 0);
  const Json answer = response_to(0);
  const std::string second = perch_named_in(answer);
  EXPECT_NE(second, first);
  EXPECT_TRUE(second.starts_with("my-project-")) << second;
  EXPECT_EQ(call(1, "whoami")["result"]["structuredContent"]["lumo_id"], second);
  const Json listed = Json::parse(run_lumo({"list", "--json"}).out);
  EXPECT_EQ(listed["online"].size() + listed["offline"].size(), 2u) << "one perch per session: " << listed.dump();
}

TEST_F(McpServer, ManyCallsDoNotGrowItsMemory) {
  if (!testing_support::reads_resident_memory() || !std::filesystem::exists("/proc/self/status")) {
    GTEST_SKIP() << "reads resident memory from /proc (Linux)";
  }
  if (testing_support::under_address_sanitizer()) {
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine, so resident memory grows by design";
  }
  LiveChild agent;
  hold_perch("bob", agent);
  start();
  initialize("2025-11-25");
  const auto resident_kib = [&] {
    std::ifstream status("/proc/" + std::to_string(server_->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1L;
  };
  const auto burst = [&](int from, int count) {
    for (int i = from; i < from + count; ++i) {
      ASSERT_TRUE(call(i, i % 2 == 0 ? "list" : "whoami").contains("result"));
      ASSERT_TRUE(call(-i, "send", {{"to", "bob"}, {"body", "n" + std::to_string(i)}}).contains("result"));
      ASSERT_TRUE(call(100000 + i, "inbox", {{"peek", true}}).contains("result"));
    }
  };
  burst(1, 100);
  const long after_first = resident_kib();
  burst(101, 900);
  const long after_all = resident_kib();
  ASSERT_GT(after_first, 0);
  EXPECT_LT(after_all, after_first + 2048) << "resident KiB after 300 calls: " << after_first
                                           << ", after 3000: " << after_all;
}

TEST_F(McpServer, EndsWhenItsInputEnds) {
  start();
  initialize("2025-11-25");
  send_line(R"({"jsonrpc":"2.0","id":"wait","method":"tools/call","params":{"name":"inbox","arguments":{"wait":60}}})");
  std::this_thread::sleep_for(200ms);
  const auto closed_at = std::chrono::steady_clock::now();
  server_->close_input();
  EXPECT_EQ(server_->wait(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, testing_support::time_bound(3s)) << "a waiting call does not hold the end";
  EXPECT_TRUE(next_raw(100ms).empty()) << "nothing else on standard output";
}

}  // namespace
}  // namespace lumo
