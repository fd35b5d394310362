#include "specular_fit.hpp"

#include <ceres/ceres.h>

CostFunctor::CostFunctor(double intensity, double power)
    : intensity(intensity), power(power) {}

void specularMinimisation(double& specularIntensity,
                          double& specularPower,
                          Reporter& reporter) {
  const double initialIntensity = specularIntensity;
  const double initialPower = specularPower;

  // The problem owns the cost function, which owns the functor; both go when
  // the problem goes at the end of this scope.
  ceres::Problem problem;
  problem.AddResidualBlock(
      new ceres::AutoDiffCostFunction<CostFunctor, 1, 1, 1>(
          new CostFunctor(specularIntensity, specularPower)),
      nullptr,
      &specularIntensity,
      &specularPower);

  ceres::Solver::Options options;
  options.minimizer_progress_to_stdout = true;
  ceres::Solver::Summary summary;
  ceres::Solve(options, &problem, &summary);

  reporter.info() << summary.BriefReport() << "\n"
                  << "Specular Intensity: " << initialIntensity << " -> "
                  << specularIntensity << "\n"
                  << "Specular Power: " << initialPower << " -> "
                  << specularPower << "\n";
}
