#pragma once
// How many processors this process may run on. A process confined to a few
// cores (a container's CPU set, taskset) sees all of the machine's processors
// through std::thread::hardware_concurrency; thread counts sized from that
// overload the cores it really has, and spinning workers then starve each other.

namespace kavrel::runtime {

// The processors in this process's affinity mask; the online processors when
// the mask cannot be read; 0 when neither is known.
unsigned available_cores() noexcept;

}  // namespace kavrel::runtime
