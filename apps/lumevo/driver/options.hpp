#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

// Everything the command line can switch on beyond the positional arguments.
// The defaults are today's pipeline: a run with no option behaves exactly as
// one without this table.
struct Options {
  bool help = false;

  // What the run says and which steps it takes: --version prints the
  // program's version, --quiet leaves out the progress lines, and
  // --no-calibration leaves out the camera calibration, which nothing later
  // in the run uses.
  bool version = false;
  bool quiet = false;
  bool noCalibration = false;

  // Results that leave the program.
  std::string exportDirectory;  // empty: no export
  bool noWindow = false;
  std::string screenshotFile;  // empty: interactive window

  // Where the renderer finds its shader files; empty: beside the program.
  std::string shaderDirectory;

  // Where the photographs, the lights and the caches come from; empty: the
  // data root layout, the chrome sphere, and caches beside the photographs.
  std::string lightsFile;            // --lights: directions from a file
  std::string lightIntensitiesFile;  // --light-intensities
  std::string intensitiesFrom;       // --intensities-from: a matte sphere set
  std::string imageDirectory;        // --images: a folder of photographs
  std::string maskFile;              // --mask-file (implies --mask)
  std::string dataRoot;              // --data-root, before LUMEVO_DATA_ROOT
  std::string cacheDirectory;        // --cache-dir

  // Shape on real objects.
  bool mask = false;
  std::string normals = "least-squares";  // or "robust" or "diffuse"
  // The best shape in one option, and the sub-pixel lights it implies.
  // --best sets --mask, --precise-lights, --normals diffuse and the best
  // integrator; an explicit --normals or --integrator wins over it.
  bool best = false;
  bool preciseLights = false;
  std::string texture = "median";         // or "albedo"
  std::string integrator = "fft";  // or "poisson", "bilateral"
  // --occluding-boundary: normals at silhouettes mended before integration.
  bool occludingBoundary = false;

  // Exported meshes simplified to this many pixels of height error
  // (--mesh-error); 0: the full-resolution grid.
  double meshError = 0.0;

  // Specular parameters.
  bool fitSpecular = false;
  bool fitLightScales = false;
  std::optional<double> specularIntensity;  // set by --specular I,P
  std::optional<double> specularPower;
  // A specular intensity and power per pixel for specular.exr, mesh.glb and
  // the render, leaning on the global values where a pixel shows no lobe.
  bool specularMaps = false;

  // Viewer.
  int light = 0;  // 1-based light selected at start; 0: the first

  // Threads of the run's one pool, the main thread counted; 0: one per core.
  int threads = 0;

  // The most pixels an image file may declare to be decoded (--max-pixels).
  long long maxPixels = 200000000;

  // Photographs held whole for the stage even where it can read them a band
  // of rows at a time (--whole-photographs), the way every run once read
  // them: the same results with more memory, kept for comparison.
  bool wholePhotographs = false;
};

// One row of the option table: the single place that names an option, so the
// parser, --help and the README test cannot drift apart.
struct OptionRow {
  const char* name;   // with its leading "--"
  const char* value;  // placeholder of its value, or nullptr for a flag
  const char* help;
};

const std::vector<OptionRow>& optionTable();

// The positional arguments in their order, with every option taken out.
struct CommandLine {
  std::vector<std::string> positionals;
  Options options;
};

enum class ParseOutcome { Run, Help, Version, Error };

// Splits argv into options and positionals. An option is any argument that
// begins with "--" (a lone "--" ends the options), and "-h", which stands for
// --help; its value is either joined with '=' or the next argument. On Error,
// `error` holds one line naming the offending option, without the "Error: "
// prefix.
ParseOutcome parseCommandLine(int argc,
                              const char* const* argv,
                              CommandLine& commandLine,
                              std::string& error);

// One line per option, for --help: "  --name VALUE  help".
void printOptionHelp(std::ostream& out);

// The whole text of --help: the synopsis, `usage` (the text a wrong argument
// count prints), where the data root `dataRoot` lies and how to move it, and
// the options.
void printHelp(std::ostream& out,
               const std::string& usage,
               const std::string& dataRoot);

// "lumevo VERSION", the version of the build's project.
std::string versionLine();
