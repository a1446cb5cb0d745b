// The program's entry: hands the command line to the application core.

#include "base/log.hpp"
#include "build_config.hpp"

int main(int, char**) {
  tessavon::log::get("lib")->info("Tessavon {} starting", tessavon::build::kVersion);
  return 0;
}
