#pragma once

// For the Windows halves of the test helpers only.

#include <windows.h>

#include <iostream>
#include <string>

namespace lumo::testing_support {

// `arg` as one argument of a command line, quoted the way the C runtime's
// parser takes it apart again.
inline std::wstring quoted_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    out += c;
    backslashes = 0;
  }
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

// Calls `create` (a CreateProcessW) once more, up to three times in all, while
// it fails with ERROR_INTERNAL_ERROR: under wine a new process now and then
// dies in wine's own start-up, before any of its code ran. A program that
// never started did nothing, so starting it again hides no fault of it.
template <class Create>
BOOL create_process(Create create) {
  constexpr int kTries = 3;
  for (int tried = 1;; ++tried) {
    const BOOL created = create();
    if (created || ::GetLastError() != ERROR_INTERNAL_ERROR || tried == kTries) return created;
    std::cerr << "[create_process] a program did not start (Internal error); starting it again\n";
  }
}

}  // namespace lumo::testing_support
