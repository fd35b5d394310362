// lumevo-synth: writes a complete synthetic data set with its ground truth.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "charuco_synth.hpp"
#include "material_synth.hpp"
#include "minimisation_synth.hpp"
#include "psm_synth.hpp"
#include "shape_synth.hpp"

namespace {

const char kUsage[] =
    "Usage: lumevo-synth [--width W] [--height H] [--chrome-size C] "
    "[--lights N] [--seed S] [--object NAME] [--tilt MIN,MAX] [--relief R] "
    "[--shadows] [--specular I,P] [--depth 8|16] [--exposure F] [--material NAME] [--shape NAME] ROOT\n"
    "Writes ROOT/2017-12-04/chrome, ROOT/2017-12-04/NAME (default dome) with "
    "its ground truth,\nROOT/2017-12-04/charuco (board photographs) and "
    "ROOT/minimisation (inputs of minimisation).\n"
    "--material NAME also writes ROOT/2017-12-04/NAME, a glossy scene with "
    "cast shadows\n(matte, plastic-sharp, plastic-glossy, plastic-rough, "
    "metal-like) under the same lights.\n"
    "--shape: dome (default), sphere-plate, steps or statue (with its mask).";

// Accepts text only if the whole of it is an integer from low to 100000. strtol leaves end at the
// first character it could not use, so "12x" fails on the x and an empty string fails because end
// never moved. A number too large for long comes back as the largest long and fails the upper
// limit. value is untouched on failure.
bool parseInt(const char* text, int low, int& value) {
  char* end = nullptr;
  const long parsed = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || parsed < low || parsed > 100000)
    return false;
  value = static_cast<int>(parsed);
  return true;
}

// "A,B" as two finite numbers.
bool parsePair(const char* text, double& a, double& b) {
  char* end = nullptr;
  a = std::strtod(text, &end);
  // The comma must follow the first number directly, because end has to point at it; strtod skips
  // blanks before the second number, so "10, 40" passes and "10 ,40" does not.
  if (end == text || *end != ',') return false;
  const char* second = end + 1;
  b = std::strtod(second, &end);
  // strtod also reads "inf" and "nan", hence the finite test. Both outputs may already be
  // overwritten when this returns false, so callers pass scratch variables.
  return end != second && *end == '\0' && std::isfinite(a) && std::isfinite(b);
}

// The glossy scenes named by --material, written after the data set.
bool writeMaterialSets(const std::string& root,
                       const lumevo_synth::PsmOptions& options,
                       const std::vector<std::string>& materials) {
  // Stops at the first set that fails and leaves those already written in place; an empty list
  // succeeds.
  for (const std::string& material : materials) {
    std::string error;
    if (!lumevo_synth::writeMaterialSet(root, options, material, error)) {
      std::cerr << "lumevo-synth: " << error << std::endl;
      return false;
    }
  }
  return true;
}

}  // namespace

// Reads and checks the whole command line before anything is written, so a bad argument leaves the
// disk untouched. Exit status is 0 on success or after --help, 1 when writing fails and 2 for a
// bad command line.
int main(int argc, char** argv) {
  // OpenCV decides once, at its first image call, whether it may write EXR.
  setenv("OPENCV_IO_ENABLE_OPENEXR", "1", 1);
  lumevo_synth::PsmOptions options;
  std::vector<std::string> materials;
  std::string root;
  // A repeated option overwrites its earlier value, except --material, which collects one name per
  // use.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but stands last matches no branch below and ends as an
    // unexpected argument.
    const bool hasValue = i + 1 < argc;
    int value = 0;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage << std::endl;
      return 0;
    } else if (arg == "--object" && hasValue) {
      options.object = argv[++i];
    } else if (arg == "--material" && hasValue) {
      // The name is stored before it is checked; an unknown one ends the program, so it never
      // reaches writeMaterialSets.
      materials.push_back(argv[++i]);
      bool known = false;
      for (const lumevo_synth::Material& m : lumevo_synth::referenceMaterials())
        known = known || m.name == materials.back();
      if (!known) {
        std::cerr << "lumevo-synth: unknown material " << materials.back()
                  << "\n"
                  << kUsage << std::endl;
        return 2;
      }
    } else if (arg == "--shape" && hasValue) {
      options.shape = argv[++i];
      const std::vector<std::string> names = lumevo_synth::edgeShapeNames();
      if (options.shape != "dome" &&
          std::find(names.begin(), names.end(), options.shape) == names.end()) {
        std::cerr << "lumevo-synth: unknown --shape " << options.shape << "\n"
                  << kUsage << std::endl;
        return 2;
      }
    } else if (arg == "--shadows") {
      options.effects.castShadows = true;
    } else if (arg == "--tilt" && hasValue) {
      double low = 0, high = 0;
      if (!parsePair(argv[++i], low, high) || low < 0 || high < low ||
          high >= 90) {
        std::cerr << "lumevo-synth: --tilt needs MIN,MAX degrees, 0 <= MIN <= "
                     "MAX < 90\n"
                  << kUsage << std::endl;
        return 2;
      }
      options.tiltMin = low;
      options.tiltMax = high;
    } else if (arg == "--specular" && hasValue) {
      double intensity = 0, power = 0;
      if (!parsePair(argv[++i], intensity, power) || intensity < 0 ||
          power <= 0) {
        std::cerr << "lumevo-synth: --specular needs I,P with I >= 0, P > 0\n"
                  << kUsage << std::endl;
        return 2;
      }
      options.effects.specularIntensity = intensity;
      options.effects.specularPower = power;
    } else if (arg == "--depth" && hasValue) {
      const std::string depth = argv[++i];
      if (depth != "8" && depth != "16") {
        std::cerr << "lumevo-synth: --depth needs 8 or 16\n"
                  << kUsage << std::endl;
        return 2;
      }
      options.effects.depth = depth == "16" ? 16 : 8;
    } else if (arg == "--exposure" && hasValue) {
      char* end = nullptr;
      const double exposure = std::strtod(argv[++i], &end);
      // The negated comparison also rejects NaN, which a plain exposure <= 0 would let through.
      // Text without a number parses as 0 and fails the same test.
      if (*end != '\0' || !(exposure > 0) || exposure > 1000) {
        std::cerr << "lumevo-synth: --exposure needs a factor in (0, 1000]\n"
                  << kUsage << std::endl;
        return 2;
      }
      options.effects.exposure = exposure;
    } else if (arg == "--relief" && hasValue) {
      char* end = nullptr;
      const double relief = std::strtod(argv[++i], &end);
      if (*end != '\0' || !(relief > 0) || relief > 100) {
        std::cerr << "lumevo-synth: --relief needs a factor in (0, 100]\n"
                  << kUsage << std::endl;
        return 2;
      }
      options.effects.relief = relief;
    } else if (arg.rfind("--", 0) == 0 && hasValue &&
               parseInt(argv[i + 1], 0, value)) {
      // The condition only looked ahead at argv[i + 1]; the index moves on once that value has
      // parsed. With "--width abc" this branch is not taken and --width itself is reported as
      // unexpected.
      ++i;
      if (arg == "--width" && value >= 1)
        options.width = value;
      else if (arg == "--height" && value >= 1)
        options.height = value;
      else if (arg == "--chrome-size" && value >= 16)
        options.chromeSize = value;
      else if (arg == "--lights" && value >= 1)
        options.lights = value;
      else if (arg == "--seed")
        options.seed = static_cast<unsigned>(value);
      else {
        std::cerr << "lumevo-synth: bad option " << arg << " " << value << "\n"
                  << kUsage << std::endl;
        return 2;
      }
    } else if (root.empty() && arg.rfind("--", 0) != 0) {
      // Only one ROOT is taken: once it is set, a second plain argument falls to the error below.
      root = arg;
    } else {
      std::cerr << "lumevo-synth: unexpected argument " << arg << "\n"
                << kUsage << std::endl;
      return 2;
    }
  }
  if (root.empty()) {
    std::cerr << kUsage << std::endl;
    return 2;
  }
  // Paths below are built by plain string joining, so root must end with a slash. back() needs the
  // non-empty root established just above.
  if (root.back() != '/') root += '/';
  std::string error;
  if (!lumevo_synth::writePsmDataSet(root, options, error)) {
    std::cerr << "lumevo-synth: " << error << std::endl;
    return 1;
  }
  // writeMaterialSets has already printed its reason, so only the status is left to return.
  if (!writeMaterialSets(root, options, materials)) return 1;
  // The || stops at the first writer that fails, so error holds that writer's reason and the later
  // one does not run.
  if (!lumevo_synth::writeCharucoPhotographs(root + "2017-12-04/charuco/",
                                             error) ||
      !lumevo_synth::writeMinimisationInputs(root + "minimisation/", error)) {
    std::cerr << "lumevo-synth: " << error << std::endl;
    return 1;
  }
  std::cout << "Synthetic data set written below " << root << std::endl;
  return 0;
}
