// pexora-engine: the device engine's entry point.
#include "companion/server.hpp"

int main(int argc, char** argv) {
  return pexora::server::main(argc, argv);
}
