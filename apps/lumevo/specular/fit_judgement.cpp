#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>

#include "photometric_fit.hpp"

// Whether a fit's values say anything, kept apart from the solver so that
// the cache reader, which judges a fit read back, needs no solver.

namespace {

constexpr double kMaxPower = kMaxSpecularPower;

// A power within two deviations (or 1 %) of a bound of its range rests
// against it: the photographs would have taken it further.
bool atBound(const SpecularFit& fit, double bound) {
  const double margin = std::max(
      0.01 * bound,
      std::isfinite(fit.powerDeviation) ? 2.0 * fit.powerDeviation : 0.0);
  return std::abs(fit.power - bound) < margin;
}

// Whether the fit says anything about the power; the reason when not.
std::string undeterminedBecause(const SpecularFit& fit) {
  std::ostringstream why;
  auto deviation = [&](double value) {
    if (std::isfinite(value)) {
      why << value;
    } else {
      why << "unknown";
    }
  };
  if (!(fit.intensity > 2.0 * fit.intensityDeviation)) {
    why << "no lobe stands out of the photographs (intensity " << fit.intensity
        << ", standard deviation ";
    deviation(fit.intensityDeviation);
    why << ")";
  } else if (atBound(fit, 1.0) || atBound(fit, kMaxPower)) {
    why << "the fit ends at the bound " << (atBound(fit, 1.0) ? 1 : kMaxPower)
        << " of the power's range";
  } else if (!(fit.powerDeviation < 0.5 * fit.power)) {
    why << "the power " << fit.power << " is known only to within ";
    deviation(fit.powerDeviation);
  }
  return why.str();
}

}  // namespace

void judgeSpecularFit(SpecularFit& fit) {
  fit.undetermined = undeterminedBecause(fit);
  fit.determined = fit.undetermined.empty();
}
