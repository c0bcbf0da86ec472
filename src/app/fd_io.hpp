#pragma once

// Whole-buffer writes to a file descriptor, retried across interruptions and short
// writes.

#include <cstddef>

namespace qv {

// Writes all `size` bytes. Returns 0, or the errno of the failing write.
int write_all(int fd, const void* data, std::size_t size) noexcept;

}  // namespace qv
