// zarkun_mt: reconstruction with the threaded double-precision engine.
#include "driver/engines.hpp"
#include "driver/zarkun.hpp"

int main(int argc, char** argv) { return driver::Main<driver::ThreadedEngine>(argc, argv); }
