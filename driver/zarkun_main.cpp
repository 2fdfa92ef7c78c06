// zarkun: reconstruction with the single-threaded fixed-point engine.
#include "driver/engines.hpp"
#include "driver/zarkun.hpp"

int main(int argc, char** argv) { return driver::Main<driver::FixedPointEngine>(argc, argv); }
