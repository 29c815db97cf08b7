// kestrix core library: plain C++ over raw buffers and files, no Python headers.
#pragma once

namespace kx::core {

// Version of the core library's binary conventions (row-major, native byte order).
int abi_version() noexcept;

}  // namespace kx::core
