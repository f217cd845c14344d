/*
 * Passes the arguments after the program name, plus the standard streams, to runRulesTool and
 * returns its result as the exit code.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "tools/rules_tool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return veltrisko::runRulesTool(args, stdin, stdout, stderr);
}
