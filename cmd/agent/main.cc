// kavri-agent: joins this host to the mesh.
#include <cstdio>
#include <string_view>

#include "internal/version/version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "-version" || a == "--version") {
      std::printf("%s\n", kavri::version::String().c_str());
      return 0;
    }
  }
  std::fprintf(stderr, "kavri-agent %s\n", kavri::version::String().c_str());
  return 0;
}
