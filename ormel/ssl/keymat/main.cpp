/*
 * Passes the program's arguments, without its name, to the keymat command line with the standard
 * streams.
 */
#include <iostream>
#include <string>
#include <vector>

#include "ormel/ssl/keymat/KeyMatCli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return ormel::keymat::Run(args, std::cin, std::cout, std::cerr);
}
