#include "scan/stripes.hpp"

#include "scan/frames.hpp"

namespace scan {

Rings ParseRings(const std::string& text) {
  if (text == "none") return {};
  throw Error("bad --rings " + text + " (none)");
}

StripeReport RemoveStripes(const Rings&, double*, std::int64_t, std::int64_t) { return {}; }

StripeReport FindStripes(const double*, std::int64_t, std::int64_t) { return {}; }

}  // namespace scan
