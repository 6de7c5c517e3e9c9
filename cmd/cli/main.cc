// kavri: the operator's command-line tool.
#include <string>
#include <vector>

#include "cmd/cli/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kavri::cli::Main(args);
}
