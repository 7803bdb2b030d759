/*
 * Serves the page on loopback listeners and pushes it a new view when the home changes. serve
 * binds the listeners, reports the addresses and runs a Server until the process is asked to stop.
 * One thread per listener accepts connections and gives each one it admits a worker thread, which
 * reads one request, puts it before the guard and routes it. A single watcher thread makes the
 * views; the workers take the latest text and its version under view_lock_, and wake the watcher
 * early through poke().
 */
#include "lumo/web/server.hpp"

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <variant>

#include "common/platform/desktop.hpp"
#include "common/platform/interrupt.hpp"
#include "common/platform/listen.hpp"
#include "common/receiver.hpp"
#include "common/spool.hpp"
#include "common/unread.hpp"
#include "lumo/web/assets.hpp"
#include "lumo/web/guard.hpp"
#include "lumo/web/http.hpp"
#include "lumo/web/live.hpp"
#include "lumo/web/page_data.hpp"

namespace lumo::web {
namespace {

using Clock = std::chrono::steady_clock;
using platform::Connection;

// Without a change notification the home is looked at again after this long.
constexpr auto kFallbackLook = std::chrono::seconds(5);
// A page that hears nothing for this long is sent a comment, which also
// finds a page that went away.
constexpr auto kKeepAlive = std::chrono::seconds(15);
// Looks never come closer together than this, however busy the home.
constexpr auto kLeastBetweenLooks = std::chrono::milliseconds(20);
constexpr std::size_t kReadChunk = 16384;

// Holds references to the home and the perch, which must outlive it. Its threads capture `this`,
// so run() joins them all before it returns.
class Server {
 public:
  Server(const Home& home, const Perch& me, Guard guard) : home_(home), me_(me), guard_(std::move(guard)) {}

  // To be called before run(): the accepting threads hold references to elements of this vector,
  // and growth would move them.
  void add_listener(platform::Listener listener) { listeners_.push_back(std::move(listener)); }

  // Serves until a stop request of the process.
  void run() {
    // May turn out empty; the watcher then makes its views without taking mail.
    receiver_ = Receiver::open(home_, me_);
    std::vector<std::jthread> accepting;
    for (platform::Listener& listener : listeners_) {
      accepting.emplace_back([this, &listener](std::stop_token stop) { accept_loop(listener, stop); });
    }
    std::jthread watcher([this](std::stop_token stop) { watch_loop(stop); });
    while (!platform::stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Ends the waits of the workers first: reads, event streams and callers waiting for a first
    // view. The accepting threads come next, so that no worker is added once the workers are
    // joined at the end.
    stopping_.request_stop();
    changed_.notify_all();
    for (std::jthread& thread : accepting) thread.request_stop();
    // Destroying a jthread joins it, so after this line nothing adds to workers_.
    accepting.clear();
    watcher.request_stop();
    poke();
    watcher.join();
    // Joining under this lock cannot deadlock, because a worker never takes threads_lock_ itself.
    const std::lock_guard lock(threads_lock_);
    for (Worker& worker : workers_) worker.thread.join();
    workers_.clear();
  }

 private:
  // The thread and its entry share `done`, which lets sweep() see without blocking whether the
  // thread has finished.
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void accept_loop(platform::Listener& listener, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      // The short wait lets the loop notice a stop request and sweep ended workers even when
      // nobody connects.
      auto taken = listener.accept(std::chrono::milliseconds(200));
      sweep();
      if (!taken || !*taken) continue;
      Connection connection = std::move(**taken);
      // Whose process is at the other end, where the system can tell.
      if (connection.peer_is_this_user() == std::optional<bool>(false)) {
        // Only a definite no is dropped here; when the system cannot tell, the connection goes on
        // and the guard decides.
        connection.abort();
        continue;
      }
      // The 503 is written on the accepting thread, so its deadline is short: a slow reader would
      // otherwise hold up the connections behind it.
      if (serving_.load() >= kMaxConnections) {
        (void)connection.write_all(response_bytes(plain(503, "too many connections at once; try again")),
                                   Clock::now() + std::chrono::milliseconds(200));
        connection.end_in_order();
        continue;
      }
      // Counted here and not in the worker, so that this loop's next check already includes the
      // connection.
      ++serving_;
      auto done = std::make_shared<std::atomic<bool>>(false);
      auto shared = std::make_shared<Connection>(std::move(connection));
      const std::lock_guard lock(threads_lock_);
      workers_.push_back({std::jthread([this, shared, done] {
                            serve_connection(*shared);
                            // `done` is set after everything else, so sweep() joins only threads
                            // that have nothing left but to return.
                            --serving_;
                            *done = true;
                          }),
                          done});
    }
  }

  // Joins the threads of connections that ended.
  void sweep() {
    const std::lock_guard lock(threads_lock_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (*it->done) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A failed write is ignored, since the connection ends after its one answer either way.
  void respond(Connection& connection, const Response& response) {
    (void)connection.write_all(response_bytes(response), Clock::now() + kWriteTime);
    connection.end_in_order();
  }

  void serve_connection(Connection& connection) {
    // One deadline covers head and body together, so a request that trickles in does not gain time
    // with each piece.
    const auto deadline = Clock::now() + kRequestTime;
    std::string buffer;
    std::optional<Head> head;
    while (!head) {
      // Parsed again from the start after each read. The buffer stays bounded because parse_head
      // refuses a head that does not fit into kMaxHeadBytes.
      auto parsed = parse_head(buffer);
      if (auto* refusal = std::get_if<Refusal>(&parsed)) return respond(connection, plain(refusal->status, refusal->reason));
      if (auto* got = std::get_if<Head>(&parsed)) {
        head = std::move(*got);
        break;
      }
      auto more = connection.read_some(kReadChunk, deadline, stopping_.get_token());
      if (!more) return respond(connection, plain(408, "the request did not come in time"));
      // An empty read is taken as the other end having closed, so there is nobody to answer.
      if (more->empty()) return connection.close();
      buffer += *more;
    }
    Request& request = head->request;
    // The read that completed the head may have brought part of the body. With 700 bytes read, a
    // head of 500 and a Content-Length of 1000, the body starts with 200 bytes and the next read
    // asks for at most 800.
    std::string body = buffer.substr(head->head_size);
    while (body.size() < request.content_length) {
      auto more = connection.read_some(std::min(kReadChunk, request.content_length - body.size()), deadline,
                                       stopping_.get_token());
      if (!more) return respond(connection, plain(408, "the request's body did not come in time"));
      if (more->empty()) return connection.close();
      body += *more;
    }
    // The loop above asks for no more than is missing, so surplus bytes can only have come along
    // with the head.
    if (body.size() > request.content_length) return respond(connection, plain(400, "one request per connection"));
    request.body = std::move(body);
    route(connection, request);
  }

  void route(Connection& connection, const Request& request) {
    // Comes before any look at the path, so the assets need the guard's consent as much as the API
    // does.
    const Guard::Decision decision = guard_.check(request);
    if (decision.verdict == Guard::Verdict::Refuse) {
      return respond(connection, plain(decision.refusal.status, decision.refusal.reason));
    }
    if (decision.verdict == Guard::Verdict::FirstVisit) {
      // The token leaves the address bar and the history: from now on the cookie carries it.
      Response moved = plain(303, "see " + request.path);
      // The path alone goes into Location, so the redirect drops the whole query and not just the
      // token.
      moved.headers = {{"Location", request.path}, {"Set-Cookie", guard_.cookie()}};
      return respond(connection, moved);
    }
    const bool get = request.method == "GET";
    const bool post = request.method == "POST";
    if (request.path == "/api/events") {
      if (!get) return respond(connection, plain(405, "GET only"));
      // Keeps this worker, and its place in serving_, until the page goes away or the server
      // stops.
      return stream_events(connection);
    }
    if (request.path == "/api/view") {
      if (!get) return respond(connection, plain(405, "GET only"));
      return respond(connection, Response{200, "application/json", current_view(), {}});
    }
    if (request.path == "/api/perch") {
      if (!get) return respond(connection, plain(405, "GET only"));
      // None also for malformed escapes, which therefore get the same 400 as a missing id.
      const auto id = query_value(request.query, "id");
      if (!id) return respond(connection, plain(400, "name the perch: /api/perch?id=ID"));
      return respond(connection, conversation_response(home_, *id));
    }
    if (request.path == "/api/send" || request.path == "/api/ack") {
      if (!post) return respond(connection, plain(405, "POST only"));
      Response answer = request.path == "/api/send" ? send_response(home_, me_, request.body)
                                                    : ack_response(home_, me_, request.body);
      // Wakes the watcher before the answer is written, so the changed view is soon on its way.
      // After a refusal this costs one look, and an unchanged view is not pushed.
      poke();
      return respond(connection, answer);
    }
    for (const Asset& asset : assets()) {
      if (asset.path != request.path) continue;
      if (!get) return respond(connection, plain(405, "GET only"));
      return respond(connection, Response{200, std::string(asset.type), std::string(asset.body), {}});
    }
    respond(connection, plain(404, "no such page"));
  }

  // The view as it was last looked at; the first caller waits for the first look.
  std::string current_view() {
    std::unique_lock lock(view_lock_);
    // A stop request ends this wait too, even if no view was made yet.
    changed_.wait(lock, stopping_.get_token(), [this] { return version_ > 0; });
    return view_;
  }

  void stream_events(Connection& connection) {
    if (!connection.write_all(event_stream_head(), Clock::now() + kWriteTime)) return connection.abort();
    // Counted only once the head is written; each way out from here on passes the decrement below.
    ++watching_;
    poke();  // mail for the person now counts as shown
    // Versions start at 1, so a new page gets the current view at once. If the version goes from 3
    // to 6 during a slow write, only view 6 is sent next.
    std::uint64_t sent = 0;
    const std::stop_token stop = stopping_.get_token();
    while (!stop.stop_requested()) {
      std::string event;
      {
        // The event is built under the lock but written after its release, so a slow page does not
        // hold up the watcher or other pages.
        std::unique_lock lock(view_lock_);
        changed_.wait_for(lock, stop, kKeepAlive, [&] { return version_ > sent; });
        if (stop.stop_requested()) break;
        if (version_ > sent) {
          event = server_event("view", view_);
          sent = version_;
        } else {
          event = ": still here\n\n";
        }
      }
      if (!connection.write_all(event, Clock::now() + kWriteTime)) break;
    }
    --watching_;
    connection.abort();
  }

  // Wakes the watcher for a look now.
  void poke() {
    const std::lock_guard lock(poke_lock_);
    // A stop source fires once and stays fired until watch_loop replaces it, so several pokes
    // before the next look merge into one.
    poke_.request_stop();
  }

  void watch_loop(const std::stop_token& stop) {
    HomeWatch watch(home_);
    watch.follow(home_.lumery);
    ViewMemory memory;
    std::string last;
    auto last_look = Clock::time_point();
    while (!stop.stop_requested()) {
      std::stop_token poked;
      {
        // The token is taken before the look. A poke that comes during the look fires this very
        // token, and the wait below returns at once instead of losing it.
        const std::lock_guard lock(poke_lock_);
        if (poke_.stop_requested()) poke_ = std::stop_source();
        poked = poke_.get_token();
      }
      // Sleeps the full interval, which also gathers a burst of changes into one look.
      if (Clock::now() - last_look < kLeastBetweenLooks) std::this_thread::sleep_for(kLeastBetweenLooks);
      // While a page watches, the person's mail counts as shown once it is pushed.
      if (watching_.load() > 0 && receiver_) {
        (void)receiver_->take([](const std::vector<SpoolMessage>&) { return true; });
      }
      if (const auto now = now_unix_seconds()) {
        // Only a text that differs raises the version, so a quiet home pushes nothing. When the
        // look fails, the pages keep the view they have.
        if (auto view = view_json(home_, me_, memory, *now); view && *view != last) {
          last = *view;
          const std::lock_guard lock(view_lock_);
          view_ = last;
          ++version_;
          changed_.notify_all();
        }
      }
      last_look = Clock::now();
      // Perches that joined are followed from here on; follow() skips those it already has.
      for (const fs::Path& dir : memory.dirs) {
        watch.follow(dir);
        watch.follow(dir / "nested");
      }
      // The wait listens to `poked` only, so a stop has to be passed on as a poke. If the stop was
      // requested already, the callback runs right here and the wait ends at once.
      std::stop_callback on_stop(stop, [this] { poke(); });
      (void)watch.wait(Clock::now() + kFallbackLook, poked);
    }
  }

  const Home& home_;
  const Perch& me_;
  Guard guard_;
  std::vector<platform::Listener> listeners_;
  std::shared_ptr<Receiver> receiver_;
  // Stops the workers; the accepting threads and the watcher have the stop sources of their own
  // jthreads.
  std::stop_source stopping_;

  // Guards view_ and version_, which change together.
  std::mutex view_lock_;
  std::condition_variable_any changed_;
  std::string view_;
  // 0 until the first view has been made.
  std::uint64_t version_ = 0;

  std::mutex poke_lock_;
  std::stop_source poke_;

  std::atomic<std::size_t> serving_{0};
  // Open event streams; above zero, the watcher takes the person's mail.
  std::atomic<std::size_t> watching_{0};
  std::mutex threads_lock_;
  std::list<Worker> workers_;
};

std::string url(const platform::SocketAddress& address, const std::string& token) {
  return "http://" + platform::to_text(address) + "/?token=" + token;
}

}  // namespace

Result<void> serve(const Home& home, const Perch& me, const ServeOptions& options,
                   const std::function<void(const Served&)>& ready,
                   const std::function<void(const std::string&)>& notice) {
  auto v4 = platform::Listener::bind_loopback(platform::SocketAddress::Family::Ipv4, options.port);
  TRY(v4);
  // Read back from the listener, so that the second listener, the guard and both addresses agree
  // on the port actually bound.
  const std::uint16_t port = v4->address().port;
  // ::1 at the same port, where the system has it; 127.0.0.1 alone serves otherwise.
  auto v6 = platform::Listener::bind_loopback(platform::SocketAddress::Family::Ipv6, port);
  const std::string token = new_token();
  Served served{url(v4->address(), token), v6 ? url(v6->address(), token) : std::string()};
  Server server(home, me, Guard(token, port));
  server.add_listener(std::move(*v4));
  if (v6) server.add_listener(std::move(*v6));
  // Called once the addresses are bound and before run(), which blocks until the stop request.
  ready(served);
  // The browser is handed a private file that sends it on, so that the
  // token never shows in the process table.
  const fs::Path opener = home.root / (".web-" + std::to_string(port) + ".html");
  if (options.open) {
    const std::string page = "<!doctype html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=" +
                             served.address + "\"><title>lumo web</title>\n";
    // The file contains the token, hence the owner-only mode when it is created. A failure to
    // write it only gives a notice, and the server runs all the same.
    auto written = fs::replace_file(opener, page, {.regular_only = true, .owner_only_when_new = true});
    if (!written) {
      notice("cannot open the browser: " + written.error().message);
    } else if (auto opened = platform::open_in_browser(opener); !opened) {
      notice(opened.error().message + "; open the address above");
    }
  }
  server.run();
  // The browser has read the file long since, or never will.
  if (options.open) (void)fs::remove_file(opener);
  return {};
}

}  // namespace lumo::web
