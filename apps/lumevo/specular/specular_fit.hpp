#pragma once

#include "reporter.hpp"

// Residual of the fit of the two shading parameters that the renderer hands
// to its shading program as "specularIntensity" and "specularPower".
//
// The residual is the intensity alone, so the fit drives the intensity
// towards 0 and never moves the power (its derivative is zero everywhere).
// The two values the functor was built with are kept for inspection; the
// residual does not read them.
struct CostFunctor {
  CostFunctor(double intensity, double power);

  // T is double or the solver's dual number with two derivative components.
  // intensity, power and residual each point to one T.
  template <typename T>
  bool operator()(const T* const intensity,
                  const T* const power,
                  T* residual) const {
    (void)power;
    residual[0] = intensity[0];
    return true;
  }

  const double intensity;
  const double power;
};

// Fits specularIntensity and specularPower by non-linear least squares with
// automatic derivatives, the caller's two variables being the parameter
// blocks: they are read as the starting point and overwritten with whatever
// the solver leaves in them, whether it converged or not.
//
// The solver itself prints its per-iteration progress lines on standard
// output; then one information report holds its brief report and
//   "Specular Intensity: " start " -> " end
//   "Specular Power: " start " -> " end
// each on a line of its own, in the stream's default number format.
void specularMinimisation(double& specularIntensity,
                          double& specularPower,
                          Reporter& reporter = consoleReporter());
