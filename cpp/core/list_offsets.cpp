/*
 * Checks a raw offsets buffer in two stages: arithmetic first proves that the needed entries lie
 * inside the buffer, then a pass for the entry width reads them in order. The pass does no bounds
 * checks of its own, so it must come second.
 */
#include "list_offsets.h"

#include <cstring>

namespace kx::core {

namespace {

template <typename Offset>
bool offsets_rise_within(const unsigned char *data, std::int64_t first, std::int64_t count,
                         std::int64_t child_length) noexcept {
    // memcpy: an offsets buffer need not be aligned to its entry size.
    Offset previous;
    std::memcpy(&previous, data + first * static_cast<std::int64_t>(sizeof(Offset)), sizeof(Offset));
    // The sign of the first entry is enough, since no later one may be smaller; likewise only the
    // last is compared with child_length.
    if (previous < 0) return false;
    for (std::int64_t i = 1; i < count; ++i) {
        Offset next;
        std::memcpy(&next, data + (first + i) * static_cast<std::int64_t>(sizeof(Offset)), sizeof(Offset));
        if (next < previous) return false;
        previous = next;
    }
    return static_cast<std::int64_t>(previous) <= child_length;
}

}  // namespace

bool list_offsets_fit(const void *data, std::int64_t buffer_bytes, int width, std::int64_t offset,
                      std::int64_t length, std::int64_t child_length) noexcept {
    if (width != 4 && width != 8) return false;
    if (offset < 0 || length < 0 || child_length < 0 || buffer_bytes < 0 || data == nullptr) return false;
    // Rounds down, so a partial last entry does not count: 15 bytes at width 4 give 3 entries.
    const std::int64_t entries = buffer_bytes / width;
    // offset + length + 1 <= entries, written so that it cannot overflow.
    if (offset >= entries || length > entries - offset - 1) return false;
    const auto *bytes = static_cast<const unsigned char *>(data);
    return width == 4 ? offsets_rise_within<std::int32_t>(bytes, offset, length + 1, child_length)
                      : offsets_rise_within<std::int64_t>(bytes, offset, length + 1, child_length);
}

}  // namespace kx::core
