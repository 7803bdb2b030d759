#include <iostream>

#include "lumo/cli.hpp"

int main(int argc, char** argv) { return lumo::run_cli(argc, argv, std::cin, std::cout, std::cerr); }
