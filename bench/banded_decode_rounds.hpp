#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace lumevo_bench {

// `rounds` rounds of the model set `paths` (of `lights` files) decoded as
// the whole-image loader decodes it, then band by band as the banded stage
// reads it, back to back so that a change of load touches both alike. The
// iteration time is the banded median; counters whole_ms, banded_ms and the
// median, least and largest banded/whole of the rounds. A photograph that
// cannot be decoded skips the benchmark with an error.
void timeBandedAgainstWhole(benchmark::State& state,
                            const std::vector<std::string>& paths,
                            int lights,
                            int rounds);

}  // namespace lumevo_bench
