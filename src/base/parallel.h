// Work shared between the calling thread and a few threads of a pool that
// lives as long as the process.
#pragma once

#include <cstddef>
#include <functional>

namespace tarvix {

// Calls fn(i) once for each i in [0, n), on the calling thread and on up to
// `helpers` threads of a process-wide pool, and returns once every call has
// returned. The calling thread takes indices too, so the work completes even
// when no pool thread is free or none can be started. Pool threads are
// started on demand (at most 7) and kept for the process, so that repeated
// calls start no thread. fn must not throw.
void parallelFor(size_t n, size_t helpers, const std::function<void(size_t)>& fn);

// The number of pool threads started so far (for tests).
size_t parallelPoolThreads();

}  // namespace tarvix
