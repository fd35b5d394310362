/*
 * Translates the option values, partly still text, into the enums and switches of the photometric
 * stage.
 */
#include "photometric_options.hpp"

PhotometricSettings photometricSettings(const Options& options) {
  PhotometricSettings settings;
  settings.useMask = options.mask;
  // The last branch is the default, so a name added to the option table but not here would run as
  // least squares without a word.
  settings.normals = options.normals == "robust" ? NormalEstimator::kRobust
                     : options.normals == "diffuse"
                         ? NormalEstimator::kDiffuse
                         : NormalEstimator::kLeastSquares;
  settings.preciseLights = options.preciseLights;
  settings.occludingBoundary = options.occludingBoundary;
  settings.integrator =
      options.integrator == "poisson"     ? HeightIntegrator::kPoisson
      : options.integrator == "bilateral" ? HeightIntegrator::kBilateral
                                          : HeightIntegrator::kFft;
  settings.texture = options.texture == "albedo" ? TextureSource::kAlbedo
                                                 : TextureSource::kMedian;
  // Reads settings.texture, so it must come after that assignment.
  settings.albedo = settings.texture == TextureSource::kAlbedo ||
                    !options.exportDirectory.empty() || options.fitSpecular;
  return settings;
}
