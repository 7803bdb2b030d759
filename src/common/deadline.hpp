#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace lumo {

// The most seconds any wait a person or an agent asks for may take: a year.
inline constexpr std::int64_t kMaxWaitSeconds = 31'536'000;

// The time by which a whole operation must be over. Made once where the
// operation starts and passed down; every inner wait (a busy time-out, a
// connect, a frame, a lock) takes the smaller of its own limit and the time
// left, so the parts together never outlast the whole.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // A deadline `limit` from now.
  static Deadline after(Clock::duration limit) { return Deadline(Clock::now() + limit); }
  // A deadline at a given time point.
  static Deadline at_time(Clock::time_point when) { return Deadline(when); }
  // No limit of the whole: each inner wait keeps its own.
  static Deadline none() { return Deadline(Clock::time_point::max()); }

  Clock::time_point at() const { return when_; }
  bool unlimited() const { return when_ == Clock::time_point::max(); }
  bool expired() const { return !unlimited() && Clock::now() >= when_; }

  // The time left, never negative.
  Clock::duration remaining() const {
    if (unlimited()) return Clock::duration::max();
    auto now = Clock::now();
    return when_ > now ? when_ - now : Clock::duration::zero();
  }

  // The smaller of `limit` and the time left: what an inner wait may take.
  Clock::duration within(Clock::duration limit) const { return std::min(limit, remaining()); }

  // The time point of an inner wait of at most `limit`.
  Clock::time_point point_within(Clock::duration limit) const {
    return Clock::now() + within(limit);
  }

  // This deadline or one `limit` from now, whichever comes first.
  Deadline capped(Clock::duration limit) const { return Deadline(point_within(limit)); }

 private:
  explicit Deadline(Clock::time_point when) : when_(when) {}
  Clock::time_point when_;
};

}  // namespace lumo
