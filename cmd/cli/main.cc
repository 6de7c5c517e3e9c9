// kavri: the operator's command-line tool.
#include <cstdio>
#include <string_view>

#include "internal/version/version.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "version") {
    std::printf("%s\n", kavri::version::String().c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: kavri <command> [flags]\n");
  return 2;
}
