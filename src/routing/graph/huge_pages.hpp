#pragma once
// Large graph arrays (tens of megabytes for a city) are first written right after
// they are allocated. Backing them with transparent huge pages before that first
// write replaces hundreds of page faults per megabyte with one per 2 MiB, which is
// most of the cost of loading a graph or preparing a search.
#include <cstddef>

namespace qv::routing {

// Advises huge pages for the whole 2 MiB pages inside [data, data + bytes). Only
// a hint: ignored for small buffers or where the kernel does not support it.
void advise_huge_pages(const void* data, std::size_t bytes) noexcept;

// Reserves room for n elements and advises huge pages for it.
template <class Vector>
void reserve_huge(Vector& v, std::size_t n) {
  v.reserve(n);
  advise_huge_pages(v.data(), n * sizeof(typename Vector::value_type));
}

}  // namespace qv::routing
