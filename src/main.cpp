// The program's entry: hands the command line to the application core.

#include "app/startup.hpp"

int main(int argc, char** argv) {
  return tessavon::run(argc, argv);
}
