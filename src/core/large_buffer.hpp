#pragma once
// Room for buffers of many MiB (result texts, bodies): reserved in one step and, from a few MiB on,
// backed by the kernel's 2 MiB pages where it offers them, so that filling tens of MiB does not take
// a page fault for every 4 KiB (on a virtual machine that alone costs more than writing the text).

#include <algorithm>
#include <cstddef>

namespace norvanta {

// Asks for huge pages under the whole 2 MiB pages of [data, data + size); nothing below a few MiB
// or where the system has no such advice. The memory's contents and ownership are unchanged.
void advise_huge_pages(const void* data, std::size_t size);

// Makes room for at least `capacity` elements of a contiguous container (std::string, std::vector)
// and gives the buffer the advice above when it moved.
template <class Buffer>
void reserve_large(Buffer& buffer, std::size_t capacity) {
  if (buffer.capacity() >= capacity) return;
  buffer.reserve(capacity);
  advise_huge_pages(buffer.data(), buffer.capacity() * sizeof(*buffer.data()));
}

// Room for `more` elements past the end, growing by half the capacity at least, so that pieces
// appended one after another move the buffer a bounded number of times.
template <class Buffer>
void reserve_more(Buffer& buffer, std::size_t more) {
  const std::size_t needed = buffer.size() + more;
  if (buffer.capacity() >= needed) return;
  reserve_large(buffer, std::max(needed, buffer.capacity() + buffer.capacity() / 2));
}

}  // namespace norvanta
