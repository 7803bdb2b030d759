#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <initializer_list>

#include "common/platform/terminal.hpp"
#include "common/platform/wide_windows.hpp"

namespace lumo::platform {

// Only a console has a console mode; the null device and pipes do not.
namespace {

bool is_console(DWORD which) {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}

}  // namespace

bool stdout_is_terminal() { return is_console(STD_OUTPUT_HANDLE); }
bool stdin_is_terminal() { return is_console(STD_INPUT_HANDLE); }
bool stderr_is_terminal() { return is_console(STD_ERROR_HANDLE); }

// Text mode would turn every line feed written into a carriage return and a
// line feed, and drop carriage returns that are read.
void use_binary_standard_streams() {
  for (std::FILE* stream : {stdin, stdout, stderr}) ::_setmode(::_fileno(stream), _O_BINARY);
}

// The narrow argv holds the arguments in the system's code page, where
// characters it lacks are already lost; the wide command line has them all.
std::vector<std::string> command_line_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(from_wide(wide[i]));
  ::LocalFree(wide);
  return arguments;
}

}  // namespace lumo::platform
