#pragma once

// Whole-buffer writes to a file descriptor, and whole-file replacement that never
// leaves a torn file.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>

namespace qv {

// Writes all `size` bytes. Returns 0, or the errno of the failing write.
int write_all(int fd, const void* data, std::size_t size) noexcept;

// Replaces `path` with `size` bytes: they go to a temporary file beside it (unique per
// process and call, so concurrent writers never share one), which is flushed and
// renamed over `path`; the folder is flushed last so the rename itself lasts. On
// failure the temporary file is removed and `path` keeps its old content. Returns 0,
// or the errno of the failing step.
int replace_file(const std::filesystem::path& path, const void* data, std::size_t size,
                 mode_t mode) noexcept;

}  // namespace qv
