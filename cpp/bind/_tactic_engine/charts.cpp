#include "tactic_engine.h"

namespace kx::tactic {

void register_charts(nb::module_ &) {}

}  // namespace kx::tactic
