#include "common/util/fs.hpp"

#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

#include "common/util/utf8.hpp"

namespace lumo::fs {
namespace stdfs = std::filesystem;

namespace {

Error io_error(std::string_view what, const Path& path, const std::error_code& ec) {
  return Error{std::string(what) + " " + path_text(path) + ": " + ec.message()};
}

}  // namespace

Path to_path(std::string_view utf8) {
  return Path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string path_text(const Path& path) {
  try {
    const std::u8string u8 = path.u8string();
    return utf8::decode_lossy(std::string_view(reinterpret_cast<const char*>(u8.data()), u8.size()));
  } catch (...) {
    return "\xEF\xBF\xBD";
  }
}

std::string name_text(const Path& path) { return path_text(path.filename()); }

std::optional<std::string> utf8_name(const Path& path) {
  try {
    const std::u8string u8 = path.filename().u8string();
    std::string name(reinterpret_cast<const char*>(u8.data()), u8.size());
    if (name.empty() || !utf8::is_valid(name)) return std::nullopt;
    return name;
  } catch (...) {
    return std::nullopt;
  }
}

bool exists(const Path& path) {
  std::error_code ec;
  return stdfs::exists(path, ec);
}

bool is_directory(const Path& path) {
  std::error_code ec;
  return stdfs::is_directory(path, ec);
}

bool is_symlink(const Path& path) {
  std::error_code ec;
  return stdfs::is_symlink(stdfs::symlink_status(path, ec));
}

Result<std::string> read_bytes(const Path& path) {
  std::error_code ec;
  if (stdfs::is_directory(path, ec)) return fail("cannot read " + path_text(path) + ": is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open " + path_text(path));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("cannot read " + path_text(path));
  return content;
}

Result<std::string> read_text(const Path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return bytes;
  if (!utf8::is_valid(*bytes)) return fail(path_text(path) + " is not valid UTF-8");
  return bytes;
}

Result<void> write_file(const Path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail("cannot write " + path_text(path));
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) return fail("cannot write " + path_text(path));
  return {};
}

Result<std::string> read_regular_file(const Path& path, std::size_t max_bytes) {
  std::error_code ec;
  const auto status = stdfs::symlink_status(path, ec);
  if (ec) return std::unexpected(io_error("cannot read", path, ec));
  if (stdfs::is_symlink(status)) return fail(path_text(path) + " is a symbolic link");
  if (!stdfs::is_regular_file(status)) return fail(path_text(path) + " is not a regular file");
  const auto size = stdfs::file_size(path, ec);
  if (ec) return std::unexpected(io_error("cannot read", path, ec));
  if (size > max_bytes) return fail(path_text(path) + " is too large");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path_text(path));
  std::string data(max_bytes + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (in.bad()) return fail("cannot read " + path_text(path));
  data.resize(static_cast<std::size_t>(in.gcount()));
  if (data.size() > max_bytes) return fail(path_text(path) + " is too large");
  return data;
}

Result<void> append_file(const Path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) return fail("cannot write " + path_text(path));
  return {};
}

Result<void> replace_file(const Path& path, std::string_view content) {
  Path temp = path;
  temp += ".tmp-" + std::to_string(std::random_device{}());
  if (auto written = write_file(temp, content); !written) return written;
  std::error_code ec;
  stdfs::rename(temp, path, ec);
  if (ec) {
    stdfs::remove(temp, ec);
    return std::unexpected(io_error("cannot replace", path, ec));
  }
  return {};
}

Result<void> create_directories(const Path& path) {
  std::error_code ec;
  stdfs::create_directories(path, ec);
  if (ec && !stdfs::is_directory(path)) return std::unexpected(io_error("cannot create", path, ec));
  return {};
}

bool remove_file(const Path& path) {
  std::error_code ec;
  return stdfs::remove(path, ec);
}

bool remove_tree(const Path& path) {
  std::error_code ec;
  const auto removed = stdfs::remove_all(path, ec);
  return !ec && removed != static_cast<std::uintmax_t>(-1) && removed > 0;
}

Result<std::vector<Path>> list_directory(const Path& dir) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(io_error("cannot list", dir, ec));
  std::vector<Path> entries;
  for (const stdfs::directory_iterator end; it != end;) {
    entries.push_back(it->path());
    it.increment(ec);
    if (ec) break;  // the listing cannot go on; keep what was read
  }
  return entries;
}

}  // namespace lumo::fs
