// Memory hints shared by the two engines.
#pragma once

#include <cstddef>

namespace filter {

// Asks the system to back a large block with large pages where it can: its first touch
// (the driver's read of the sinogram, the clearing of an image) then takes far fewer
// page faults, and sweeps over it far fewer translation misses. Only a hint: the
// contents and the size of the block are unchanged, and nothing happens where the
// system has no such hint.
void PreferLargePages(void* block, std::size_t bytes);

}  // namespace filter
