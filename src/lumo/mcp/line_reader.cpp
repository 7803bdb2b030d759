#include "lumo/mcp/line_reader.hpp"

#include <algorithm>

namespace lumo::mcp {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

bool LineReader::fill() {
  if (ended_) return false;
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  const std::size_t had = buffer_.size();
  // The stream's bytes are read into the buffer's new end as they are: no
  // chunk is cleared first that the read then overwrites.
  Result<std::size_t> got = 0;
  buffer_.resize_and_overwrite(had + kChunk, [&](char* data, std::size_t) {
    got = source_(data + had, kChunk);
    return had + (got ? *got : 0);
  });
  if (!got) {
    failure_ = got.error().message;
    ended_ = true;
    return false;
  }
  if (*got == 0) ended_ = true;
  return *got > 0;
}

LineReader::Next LineReader::next() {
  bool skipping = false;     // inside a line already found too long
  std::size_t scanned = 0;   // bytes after start_ known to hold no line feed
  for (;;) {
    const auto end = buffer_.find('\n', start_ + scanned);
    if (end != std::string::npos) {
      const std::size_t begin = start_;
      start_ = end + 1;
      if (skipping || end - begin > max_line_) return {Kind::TooLong, {}};
      std::string line = buffer_.substr(begin, end - begin);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return {Kind::Line, std::move(line)};
    }
    if (buffer_.size() - start_ > max_line_) {
      // Too long already: drop what is held and read on to the line's end.
      skipping = true;
      buffer_.clear();
      start_ = 0;
    }
    scanned = buffer_.size() - start_;  // fill() moves the unread part to the front
    if (!fill()) {
      if (!failure_.empty()) {
        Next failed{Kind::Failed, std::move(failure_)};
        failure_.clear();
        buffer_.clear();
        start_ = 0;
        return failed;
      }
      std::string rest = buffer_.substr(start_);
      buffer_.clear();
      start_ = 0;
      if (skipping) return {Kind::TooLong, {}};
      if (rest.empty()) return {Kind::End, {}};
      if (rest.back() == '\r') rest.pop_back();
      return {Kind::Line, std::move(rest)};
    }
  }
}

}  // namespace lumo::mcp
