#include <windows.h>

#include <thread>

#include "common/platform/wide_windows.hpp"
#include "support/piped_program.hpp"
#include "support/process_start_windows.hpp"

namespace lumo::testing_support {
namespace {

using Clock = std::chrono::steady_clock;

class WindowsPiped : public PipedProgram {
 public:
  WindowsPiped(PROCESS_INFORMATION info, HANDLE in, HANDLE out) : info_(info), in_(in), out_(out) {}
  ~WindowsPiped() override {
    close_input();
    if (!wait(std::chrono::milliseconds(3000))) {
      ::TerminateProcess(info_.hProcess, 1);
      ::WaitForSingleObject(info_.hProcess, 5000);
    }
    if (out_ != nullptr) ::CloseHandle(out_);
    ::CloseHandle(info_.hProcess);
    ::CloseHandle(info_.hThread);
  }

  bool write(const std::string& text) override {
    std::size_t done = 0;
    while (done < text.size()) {
      DWORD wrote = 0;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 20));
      if (in_ == nullptr || !::WriteFile(in_, text.data() + done, want, &wrote, nullptr)) return false;
      done += wrote;
    }
    return true;
  }

  std::optional<std::string> read_line(std::chrono::milliseconds limit) override {
    const auto until = Clock::now() + limit;
    for (;;) {
      const auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (ended_ || Clock::now() >= until) return std::nullopt;
      DWORD available = 0;
      if (!::PeekNamedPipe(out_, nullptr, 0, nullptr, &available, nullptr)) {
        ended_ = true;
        continue;
      }
      if (available == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      std::string chunk(available, '\0');
      DWORD got = 0;
      if (!::ReadFile(out_, chunk.data(), available, &got, nullptr)) {
        ended_ = true;
        continue;
      }
      buffer_.append(chunk.data(), got);
    }
  }

  void close_input() override {
    if (in_ != nullptr) ::CloseHandle(in_);
    in_ = nullptr;
  }

  void close_output() override {
    if (out_ != nullptr) ::CloseHandle(out_);
    out_ = nullptr;
    ended_ = true;
  }

  std::optional<int> wait(std::chrono::milliseconds limit) override {
    if (::WaitForSingleObject(info_.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(info_.hProcess, &code);
    return static_cast<int>(code);
  }

  long pid() const override { return static_cast<long>(info_.dwProcessId); }

 private:
  PROCESS_INFORMATION info_;
  HANDLE in_;
  HANDLE out_;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<PipedProgram> PipedProgram::start(const std::vector<std::string>& args, const std::string& err_path) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE child_in = nullptr, to_child = nullptr, from_child = nullptr, child_out = nullptr;
  if (!::CreatePipe(&child_in, &to_child, &inherit, 0)) return nullptr;
  if (!::CreatePipe(&from_child, &child_out, &inherit, 0)) return nullptr;
  ::SetHandleInformation(to_child, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(from_child, HANDLE_FLAG_INHERIT, 0);
  HANDLE err = ::CreateFileW(platform::to_wide(err_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, 0, nullptr);
  std::wstring line = quoted_argument(platform::to_wide(LUMO_BINARY));
  for (const std::string& arg : args) line += L" " + quoted_argument(platform::to_wide(arg));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = child_in;
  startup.hStdOutput = child_out;
  startup.hStdError = err;
  PROCESS_INFORMATION info{};
  const BOOL started = create_process([&] {
    return ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                            &startup, &info);
  });
  ::CloseHandle(child_in);
  ::CloseHandle(child_out);
  if (err != INVALID_HANDLE_VALUE) ::CloseHandle(err);
  if (!started) {
    ::CloseHandle(to_child);
    ::CloseHandle(from_child);
    return nullptr;
  }
  return std::make_unique<WindowsPiped>(info, to_child, from_child);
}

}  // namespace lumo::testing_support
