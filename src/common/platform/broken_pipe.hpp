#pragma once

// Writing into a pipe whose reader has gone. On POSIX such a write raises
// SIGPIPE, which ends the process before it can clean up or say anything; once
// ignored, the write fails with an error that the writer handles like any
// other failed write. Windows raises no signal: the write fails already.

namespace lumo::platform {

// For the whole process, from now on: a write into a pipe without a reader
// fails instead of ending the process. Called once, first thing in `main`.
void fail_writes_to_closed_pipes();

}  // namespace lumo::platform
