#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

#include "common/platform/spawn.hpp"
#include "common/platform/wide_windows.hpp"

namespace lumo::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Anonymous pipes cannot be waited on, so the output is collected in slices:
// wait for the child to exit for at most one slice, then take what the pipes
// hold, without ever blocking on a pipe.
constexpr DWORD kSliceMs = 10;
constexpr DWORD kPipeSize = 64 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
// After the child exited, its output is at most what the pipes hold; what it
// started may keep the pipes open and write on.
constexpr int kDrainChunks = 16;

std::string system_text(DWORD error) { return system_message(error); }

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      close();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { close(); }

  HANDLE get() const { return h_; }
  bool open() const { return h_ != nullptr; }
  void close() {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Both ends of a channel; `parent` is kept by this process, `child` is handed
// over. Only the child's end may be inherited, and only by the child it is
// listed for.
struct Channel {
  Handle parent;
  Handle child;
};

std::expected<Channel, DWORD> make_pipe(bool child_reads) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, nullptr, kPipeSize)) return std::unexpected(::GetLastError());
  Channel c = child_reads ? Channel{Handle(write_end), Handle(read_end)} : Channel{Handle(read_end), Handle(write_end)};
  if (!::SetHandleInformation(c.child.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return std::unexpected(::GetLastError());
  }
  return c;
}

// The null device as the child's end of a channel that this process does not use.
std::expected<Channel, DWORD> null_device(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle h(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!h.open()) return std::unexpected(::GetLastError());
  return Channel{Handle(), std::move(h)};
}

// One argument as the C runtime of the child splits its command line again.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes double only before a quote, which itself is escaped.
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    line += c;
    backslashes = 0;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

std::wstring command_line(const RunRequest& request) {
  std::wstring line;
  append_quoted(line, to_wide(request.program));
  for (const std::string& arg : request.arguments) {
    line += L' ';
    append_quoted(line, to_wide(arg));
  }
  return line;
}

// The list of handles the child inherits, and nothing else.
class InheritList {
 public:
  explicit InheritList(std::array<HANDLE, 3> handles) : handles_(handles) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return;
    }
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     sizeof(HANDLE) * handles_.size(), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  ~InheritList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::array<HANDLE, 3> handles_;
  std::string storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Starts the program without a console window; the handles or the system's error.
std::expected<PROCESS_INFORMATION, DWORD> start(const RunRequest& request, HANDLE in, HANDLE out, HANDLE err) {
  std::wstring line = command_line(request);
  InheritList inherit({in, out, err});
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in;
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = err;
  startup.lpAttributeList = inherit.get();
  DWORD flags = CREATE_NO_WINDOW;
  if (inherit.get() != nullptr) flags |= EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                        &startup.StartupInfo, &info)) {
    return std::unexpected(::GetLastError());
  }
  return info;
}

// Moves up to `chunks` buffers of what `pipe` holds now into `sink`, never
// blocking. Closes `pipe` once the writing side is gone. False on a read
// error, with `error` set.
bool read_available(Handle& pipe, std::string& sink, DWORD& error, int chunks) {
  std::array<char, kChunk> buffer;
  while (chunks-- > 0) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, &available, nullptr)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_BROKEN_PIPE) {
        pipe.close();
        return true;
      }
      error = e;
      return false;
    }
    if (available == 0) return true;
    DWORD n = 0;
    const DWORD size = std::min<DWORD>(available, static_cast<DWORD>(buffer.size()));
    if (!::ReadFile(pipe.get(), buffer.data(), size, &n, nullptr)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_BROKEN_PIPE) {
        pipe.close();
        return true;
      }
      error = e;
      return false;
    }
    sink.append(buffer.data(), n);
  }
  return true;
}

// Feeds the child's standard input on a thread of its own (a pipe write
// cannot be made to return early); a failed write only ends the input.
class InputFeeder {
 public:
  InputFeeder(Handle pipe, const std::string& input) : pipe_(std::move(pipe)), input_(input) {
    if (!pipe_.open()) return;
    thread_ = Handle(::CreateThread(nullptr, 0, &InputFeeder::feed, this, 0, nullptr));
    if (!thread_.open()) pipe_.close();  // no input rather than a stalled child
  }
  ~InputFeeder() { finish(); }
  InputFeeder(const InputFeeder&) = delete;
  InputFeeder& operator=(const InputFeeder&) = delete;

  // Called once the child is gone: a write still blocked because something
  // the child started holds the pipe is cancelled.
  void finish() {
    if (!thread_.open()) return;
    if (::WaitForSingleObject(thread_.get(), 0) != WAIT_OBJECT_0) {
      ::CancelSynchronousIo(thread_.get());
      ::WaitForSingleObject(thread_.get(), INFINITE);
    }
    thread_.close();
  }

 private:
  static DWORD WINAPI feed(void* self) {
    auto& feeder = *static_cast<InputFeeder*>(self);
    std::size_t written = 0;
    while (written < feeder.input_.size()) {
      DWORD n = 0;
      const DWORD size = static_cast<DWORD>(std::min(kChunk, feeder.input_.size() - written));
      if (!::WriteFile(feeder.pipe_.get(), feeder.input_.data() + written, size, &n, nullptr)) break;
      written += n;
    }
    feeder.pipe_.close();
    return 0;
  }

  Handle pipe_;
  const std::string& input_;
  Handle thread_;
};

// Drives one started child to its end: collects its output and enforces the
// deadline. The child is always ended and waited for before this is gone.
class Session {
 public:
  Session(PROCESS_INFORMATION info, Handle out, Handle err, const RunRequest& request)
      : process_(info.hProcess), thread_(info.hThread), out_(std::move(out)), err_(std::move(err)) {
    if (request.timeout) deadline_ = Clock::now() + *request.timeout;
  }

  ~Session() { end_child(); }

  std::expected<RunOutput, RunError> run(InputFeeder& input) {
    for (bool exited = false; !exited;) {
      if (!transfer(1)) return io_failure(input);
      const auto wait_ms = next_wait_ms();
      if (!wait_ms) {
        end_child();
        input.finish();
        output_.timed_out = true;
        return std::move(output_);
      }
      const DWORD r = ::WaitForSingleObject(process_.get(), *wait_ms);
      if (r == WAIT_FAILED) {
        error_ = ::GetLastError();
        return io_failure(input);
      }
      exited = r == WAIT_OBJECT_0;
    }
    input.finish();
    if (!transfer(kDrainChunks)) return io_failure(input);
    DWORD code = 1;
    if (::GetExitCodeProcess(process_.get(), &code)) output_.exit_code = static_cast<int>(code);
    output_.success = output_.exit_code == 0;
    return std::move(output_);
  }

 private:
  // Milliseconds for the next wait, or none when the deadline has passed.
  std::optional<DWORD> next_wait_ms() const {
    const DWORD slice = out_.open() || err_.open() ? kSliceMs : INFINITE;
    if (!deadline_) return slice;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    return static_cast<DWORD>(std::min<long long>(slice, left));
  }

  bool transfer(int chunks) {
    return (!out_.open() || read_available(out_, output_.out, error_, chunks)) &&
           (!err_.open() || read_available(err_, output_.err, error_, chunks));
  }

  // Ends the program itself (not what it started) unless it has exited, and waits for it.
  void end_child() {
    if (!process_.open()) return;
    if (::WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0) {
      ::TerminateProcess(process_.get(), 1);
      ::WaitForSingleObject(process_.get(), INFINITE);
    }
    process_.close();
    thread_.close();
  }

  std::unexpected<RunError> io_failure(InputFeeder& input) {
    end_child();
    input.finish();
    return std::unexpected(RunError{RunError::Kind::Io, system_text(error_)});
  }

  Handle process_;
  Handle thread_;
  Handle out_;
  Handle err_;
  std::optional<Clock::time_point> deadline_;
  DWORD error_ = 0;
  RunOutput output_;
};

std::unexpected<RunError> not_started(DWORD error) {
  return std::unexpected(RunError{RunError::Kind::NotStarted, system_text(error)});
}

}  // namespace

namespace {

// The program started in place of this process; read by the console handler.
std::atomic<HANDLE> g_replacement{nullptr};

// The console's events reach the program started in place of this process as
// well (they share the console): it alone answers them, while this process
// waits on to pass its status on. For the close, logoff and shutdown events
// the system ends this process once the handler returns, so the handler first
// gives the program the time it gives itself to finish.
BOOL WINAPI leave_event_to_replacement(DWORD event) {
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    if (const HANDLE program = g_replacement.load(); program != nullptr) ::WaitForSingleObject(program, 2000);
  }
  return TRUE;
}

}  // namespace

std::string replace_process(const std::filesystem::path& path, const std::vector<std::string>& arguments) {
  std::wstring line;
  append_quoted(line, path.wstring());
  for (const std::string& arg : arguments) {
    line += L' ';
    append_quoted(line, to_wide(arg));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  const std::wstring program = path.wstring();
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
    return system_message(::GetLastError());
  }
  ::CloseHandle(process.hThread);
  g_replacement = process.hProcess;
  ::SetConsoleCtrlHandler(leave_event_to_replacement, TRUE);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hProcess);
  ::ExitProcess(code);
}

std::expected<RunOutput, RunError> run_program(const RunRequest& request) {
  auto out = make_pipe(false);
  if (!out) return not_started(out.error());
  auto err = request.capture_stderr ? make_pipe(false) : null_device(GENERIC_WRITE);
  if (!err) return not_started(err.error());
  auto in = request.input ? make_pipe(true) : null_device(GENERIC_READ);
  if (!in) return not_started(in.error());

  const auto started = start(request, in->child.get(), out->child.get(), err->child.get());
  if (!started) return not_started(started.error());
  // Only the child may hold the writing ends now, so that its exit ends the output.
  out->child.close();
  err->child.close();
  in->child.close();

  static const std::string no_input;
  Session session(*started, std::move(out->parent), std::move(err->parent), request);
  InputFeeder input(std::move(in->parent), request.input ? *request.input : no_input);
  return session.run(input);
}

// The name as the `hostname` program prints it.
std::optional<std::string> host_name() {
  // Asked of the system, not of a program: the same name at every call, on
  // one line, with no process started.
  std::array<wchar_t, 256> buffer{};
  DWORD size = static_cast<DWORD>(buffer.size());
  if (GetComputerNameExW(ComputerNameDnsHostname, buffer.data(), &size) == 0 || size == 0 || size >= buffer.size()) {
    return std::nullopt;
  }
  return from_wide(std::wstring_view(buffer.data(), size));
}

}  // namespace lumo::platform
