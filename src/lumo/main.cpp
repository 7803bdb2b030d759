#include <iostream>
#include <string_view>

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    std::cout << "lumo " << LUMO_VERSION << "\n";
    return 0;
  }
  std::cerr << "usage: lumo --version\n";
  return 2;
}
