// Placeholder until the writer lands.
#include "sif/sif.hpp"

namespace sif {
void StoreImageFile(const char*, int, int, int, const std::uint16_t* const*, const char*) {}
}  // namespace sif
