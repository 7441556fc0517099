// adviseHugePages: asks the kernel to back a large table with transparent huge pages.
//
// The model's big tables (bank buckets, refiner cells, mixer weights) are read at random places
// on every bit; with 4 KiB pages most of those reads also miss the TLB. The advice is given
// before the table is first written, so that the first-touch faults can take huge pages. It is
// only advice: contents, sizes and the memory meter are unchanged, and a kernel or platform
// without the service simply ignores it.
#pragma once

#include <cstddef>

namespace tulvo {

// Advises the whole 2 MiB pages lying inside [data, data + bytes); blocks under 2 MiB are left alone.
// A TrackedArray of 2 MiB or more starts on such a page, so that all of it but its tail is covered.
void adviseHugePages(void* data, std::size_t bytes);

}  // namespace tulvo
