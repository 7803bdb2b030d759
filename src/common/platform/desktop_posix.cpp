#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

#include "common/platform/desktop.hpp"

extern char** environ;

namespace lumo::platform {

std::optional<std::string> user_name() {
  // The password file's line of this uid, read here rather than through the
  // name service, which a statically linked program cannot load; then the
  // login variables.
  std::ifstream passwd("/etc/passwd");
  std::string line;
  const std::string uid = std::to_string(::getuid());
  for (std::size_t row = 0; row < 100000 && std::getline(passwd, line); ++row) {
    const std::size_t name_end = line.find(':');
    const std::size_t uid_start = name_end == std::string::npos ? name_end : line.find(':', name_end + 1);
    if (uid_start == std::string::npos || name_end == 0) continue;
    const std::size_t uid_end = line.find(':', uid_start + 1);
    if (uid_end != std::string::npos && line.compare(uid_start + 1, uid_end - uid_start - 1, uid) == 0) {
      return line.substr(0, name_end);
    }
  }
  for (const char* variable : {"LOGNAME", "USER"}) {
    if (const char* value = std::getenv(variable); value != nullptr && value[0] != '\0') return std::string(value);
  }
  return std::nullopt;
}

Result<void> open_in_browser(const std::filesystem::path& page) {
  std::string program = "xdg-open";
  std::string target = page.string();
  std::vector<char*> argv{program.data(), target.data(), nullptr};
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return fail("cannot start xdg-open");
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int error = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return fail("cannot start xdg-open: " + std::generic_category().message(error));
  // The opener may hand over to a browser that stays in the foreground: it
  // is reaped whenever it ends, and never waited for here.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace lumo::platform
