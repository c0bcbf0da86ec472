#pragma once

// The table of embedded pages: one entry per file of the front-end folder, keyed by
// its path with a leading "/", holding the file's Brotli-compressed bytes.
// Identical files share one stored content.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv {

struct PageEntry {
  std::string_view key;
  std::span<const std::uint8_t> brotli;
};

class PageTable {
 public:
  // `entries` must be sorted by key and outlive the table.
  explicit PageTable(std::span<const PageEntry> entries) : entries_(entries) {}

  const PageEntry* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  std::span<const PageEntry> entries() const { return entries_; }

  // The decompressed content of a key, or nothing when the key is missing or its
  // content does not decompress.
  std::optional<std::string> content(std::string_view key) const;

 private:
  std::span<const PageEntry> entries_;
};

// Decompresses a Brotli stream; nothing on a corrupt stream.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> data);

// The pages compiled into this program (generated at build time).
const PageTable& embedded_pages();

// The configuration document compiled into this program (generated at build time).
std::string_view embedded_config_document();

}  // namespace qv
