// lumevo-bench-peak MODE WIDTH HEIGHT LIGHTS: one run of the end-to-end
// benchmark in a fresh process, for its peak resident memory. MODE "first"
// runs without caches, "second" with the caches the first run wrote. Prints
// the resident bytes before the run and the peak after it.
#include <cstdlib>
#include <iostream>
#include <opencv2/core/utils/logger.hpp>
#include <string>

#include "end_to_end_pipeline.hpp"
#include "large_buffers.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "Usage: lumevo-bench-peak first|second WIDTH HEIGHT LIGHTS"
              << std::endl;
    return 2;
  }
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  // As lumevo's own main does.
  giveLargeBuffersBack();
  const std::string mode = argv[1];
  const lumevo_bench::EndToEndSet set = lumevo_bench::endToEndSet(
      std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "first") {
    lumevo_bench::removeCaches(set);
  } else if (mode != "second") {
    std::cerr << "lumevo-bench-peak: unknown mode " << mode << std::endl;
    return 2;
  }
  const double before = lumevo_bench::residentBytes();
  if (!lumevo_bench::runPipeline(set)) {
    std::cerr << "lumevo-bench-peak: the run gave no outputs" << std::endl;
    return 1;
  }
  std::cout << before << " " << lumevo_bench::peakResidentBytes() << std::endl;
  return 0;
}
