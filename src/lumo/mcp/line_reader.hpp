#pragma once

// Lines of a byte stream whose writer is not trusted to keep them short:
// each line is handed over whole, and a line longer than the limit is
// skipped to its end and reported instead of being held.

#include <cstddef>
#include <functional>
#include <string>

#include "common/error.hpp"

namespace lumo::mcp {

class LineReader {
 public:
  // Fills the buffer with what the stream has (at most `size` bytes) and
  // answers how many; 0 at the end of the stream.
  using Source = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;

  LineReader(Source source, std::size_t max_line) : source_(std::move(source)), max_line_(max_line) {}

  enum class Kind { Line, TooLong, End, Failed };
  struct Next {
    Kind kind;
    std::string text;  // the line without its line feed (and carriage return); the error for Failed
  };

  // The next line. A last line without a line feed still counts; after End
  // or Failed every call answers End.
  Next next();

  // Whether a whole line is already read from the stream, so that next()
  // answers without waiting for it.
  bool has_line() const { return buffer_.find('\n', start_) != std::string::npos; }

 private:
  bool fill();  // false at the end of the stream or on a failed read

  Source source_;
  std::size_t max_line_;
  std::string buffer_;
  std::size_t start_ = 0;  // where the unread part of buffer_ begins
  bool ended_ = false;
  std::string failure_;
};

}  // namespace lumo::mcp
