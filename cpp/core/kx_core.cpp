#include "kx_core.h"

namespace kx::core {

int abi_version() noexcept { return 1; }

}  // namespace kx::core
