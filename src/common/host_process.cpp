#include "common/host_process.hpp"

#include <array>
#include <string>

#include "common/platform/process.hpp"

namespace lumo {
namespace {

constexpr int kMaxSteps = 8;

std::string lowered_without_exe(std::string_view name) {
  std::string text(name);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (text.size() > 4 && text.ends_with(".exe")) text.resize(text.size() - 4);
  return text;
}

}  // namespace

bool is_relay_program(std::string_view name) {
  static constexpr std::array<std::string_view, 16> kRelays{
      "sh", "bash", "dash", "zsh", "fish", "ksh", "mksh", "csh", "tcsh", "busybox",
      "env", "timeout", "cmd", "powershell", "pwsh", "lumo"};
  const std::string key = lowered_without_exe(name);
  for (auto relay : kRelays) {
    if (key == relay) return true;
  }
  return false;
}

std::uint32_t find_host_pid() {
  const std::uint32_t first = platform::parent_pid();
  std::uint32_t pid = first;
  for (int step = 0; step < kMaxSteps && pid > 1; ++step) {
    const auto facts = platform::process_facts(pid);
    if (!facts) break;
    if (!is_relay_program(facts->name)) return pid;
    pid = facts->parent;
  }
  return first;
}

}  // namespace lumo
