#include "support/scratch_home.hpp"

#include <fstream>
#include <iterator>
#include <random>

#include <nlohmann/json.hpp>

#include "common/platform/process.hpp"
#include "common/recorded_process.hpp"

namespace lumo::testing_support {

void ScratchHome::SetUp() {
  std::random_device rd;
  root_ = stdfs::temp_directory_path() / ("lumo-test-" + std::to_string(rd()) + std::to_string(rd()));
  stdfs::create_directories(root_);
  home_ = root_ / "zet";
  set_env("ZET_HOME", home_.string());
  // The agent host's user directory too: a test never reads or writes the
  // person's own host settings (the doctor looks at them).
  set_env("CLAUDE_CONFIG_DIR", (root_ / "host-config").string());
}

void ScratchHome::TearDown() {
  std::error_code ec;
  stdfs::permissions(root_, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
  stdfs::remove_all(root_, ec);
}

lumo::Home ScratchHome::zet() const {
  // Resolving creates nothing: the scratch home is made here, as `lumo init` would.
  auto home = enter_home();
  if (home) {
    if (auto made = create_home(*home); !made) home = std::unexpected(made.error());
  }
  EXPECT_TRUE(home.has_value()) << (home ? "" : home.error().message);
  return home ? *home : lumo::Home{home_, lumery()};
}

lumo::Perch ScratchHome::perch_of(std::string_view id) const { return locate_perch(zet(), id).perch; }

stdfs::path ScratchHome::make_perch(const std::string& id, std::string_view state,
                                    std::optional<std::uint32_t> pid, bool ready,
                                    const std::string& parent) {
  // Names are UTF-8 on every platform (a narrow path on Windows would use the code page).
  const auto utf8_name = [](const std::string& name) { return stdfs::path(std::u8string(name.begin(), name.end())); };
  const stdfs::path dir =
      parent.empty() ? lumery() / utf8_name(id) : lumery() / utf8_name(parent) / "nested" / utf8_name(id);
  stdfs::create_directories(dir);
  // As every writer of a record does: a record written within a clock tick
  // of its process's start cannot tell that process from a later one.
  if (pid) settle_after_start(*pid, platform::file_time_lag());
  write_file(dir / "info.json", info_json_text(id, state, pid));
  if (ready) write_file(dir / "ready", "");
  return dir;
}

std::string info_json_text(std::string_view id, std::string_view state, std::optional<std::uint32_t> pid,
                           std::optional<std::uint32_t> parent_pid) {
  nlohmann::ordered_json j{{"lumo_id", id},        {"started", "2026-01-01T00:00:00Z"},
                           {"mode", "default"},     {"pid", nullptr},
                           {"session_id", "s-1"},   {"state", state}};
  if (pid) j["pid"] = *pid;
  else j["pid"] = "unknown";
  if (parent_pid) j["parent_pid"] = *parent_pid;
  return j.dump();
}

void write_file(const stdfs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace lumo::testing_support
