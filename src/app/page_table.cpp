/*
 * Finds a page by key in a sorted table and unpacks its Brotli data anew for each content call. An
 * unknown key and data that does not decode both give no value.
 */
#include "app/page_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace qv {

const PageEntry* PageTable::find(std::string_view key) const {
  // The search needs entries_ in ascending key order; it stops at the first key not below `key`,
  // so equality is still to be checked.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const PageEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries_.end() || it->key != key)
    return nullptr;
  return &*it;
}

std::optional<std::string> PageTable::content(std::string_view key) const {
  const PageEntry* entry = find(key);
  if (!entry)
    return std::nullopt;
  return brotli_decompress(entry->brotli);
}

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> data) {
  // The deleter frees the decoder on every return below.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state)
    return std::nullopt;
  std::string out;
  std::size_t available_in = data.size();
  const std::uint8_t* next_in = data.data();
  std::uint8_t buffer[65536];
  for (;;) {
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    // The decoder advances next_in itself, while the output buffer starts afresh each round:
    // 150000 bytes of output need at least three rounds.
    BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                          &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS)
      return out;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
      continue;
    return std::nullopt;  // error, or input ended early
  }
}

}  // namespace qv
