// Bounds of variable-size list arrays in Arrow's columnar layout, checked over
// the raw offsets buffer before anything converts the array. Arrow's own full
// validation skips the offsets of a zero-length list, and converting such an
// array reads offsets[offset] and slices the child there.
#pragma once

#include <cstdint>

namespace kx::core {

// True when the offsets buffer (buffer_bytes bytes at data, entries of
// `width` bytes: 4 or 8) holds the offset + length + 1 entries the array
// reads, and those entries rise from 0 or more up to at most child_length.
bool list_offsets_fit(const void *data, std::int64_t buffer_bytes, int width, std::int64_t offset,
                      std::int64_t length, std::int64_t child_length) noexcept;

}  // namespace kx::core
