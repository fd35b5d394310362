#include "exr_threads.hpp"

#include <ImfThreading.h>

void setExrThreads(int threads) {
  const int wanted = threads > 1 ? threads : 0;
  // Changing the count joins or starts the library's threads, so it is only
  // done when the run asks for another number.
  if (Imf::globalThreadCount() != wanted) Imf::setGlobalThreadCount(wanted);
}
