/*
 * Turns argv into an Options value and a list of positionals, and prints the help text from the
 * same table. entries() pairs the printed row of an option with a Binder, a closure that registers
 * the option on a CLI11 app and ties it to its place in Options. parseCommandLine first splits
 * argv by hand, asking the table which options take a value, then lets CLI11 convert and check the
 * option tokens alone, and last applies the rules that span several options. optionTable() gives
 * out the rows without their binders, and the help is printed from those in table order.
 */
#include "options.hpp"

#include <CLI/CLI.hpp>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>

#include "specular_range.hpp"

namespace {

// The integration --best chooses.
constexpr const char* kBestIntegrator = "poisson";

using Binder =
    std::function<CLI::Option*(CLI::App&, const std::string&, Options&)>;

// The row is what the help shows; bind is called once per parse. A bound CLI11 option refers to
// the Options object it was given, so that object must outlive the app.
struct OptionEntry {
  OptionRow row;
  Binder bind;
};

// The argument is a pointer to a member, not to a variable, so the static table can be built
// before an Options object exists. The closure joins the two when parseCommandLine binds it.
Binder flag(bool Options::*field) {
  return [field](CLI::App& app, const std::string& name, Options& options) {
    return app.add_flag(name, options.*field);
  };
}

// An empty value is refused because an empty string in Options means that the option was not
// given: "--export=" would otherwise run without an export and say nothing. CLI11 takes a
// non-empty string returned from a check as the refusal and an empty one as consent.
Binder text(std::string Options::*field) {
  return [field](CLI::App& app, const std::string& name, Options& options) {
    return app.add_option(name, options.*field)
        ->check([](const std::string& value) {
          return value.empty() ? std::string("must not be empty")
                               : std::string();
        });
  };
}

// The closure owns its copy of the list, so the braces in the table may hold temporaries. The
// match is exact and minds the case: "robust" passes, "Robust" is refused.
Binder choice(std::string Options::*field, std::vector<std::string> values) {
  return [field, values](
             CLI::App& app, const std::string& name, Options& options) {
    return app.add_option(name, options.*field)->check(CLI::IsMember(values));
  };
}

// A whole number from low to high; anything else is refused with "expects
// WHAT, got 'VALUE'".
Binder wholeNumber(int Options::*field, long low, long high, const char* what) {
  // The capture copies the bounds and the pointer `what`, but not the text behind it. Callers must
  // pass a string literal, which lives as long as the static table does.
  return [=](CLI::App& app, const std::string& name, Options& options) {
    return app.add_option(name, options.*field)
        ->check([=](const std::string& value) {
          std::istringstream stream(value);
          long number = 0;
          // The number must use up the whole text: "4x" leaves "x" and "1.5" leaves ".5", so both
          // are refused. A number too large for a long fails in the extraction itself, before the
          // bounds are compared.
          if (!(stream >> number) || !(stream >> std::ws).eof() ||
              number < low || number > high) {
            return std::string("expects ") + what + ", got '" + value + "'";
          }
          return std::string();
        });
  };
}

// A count from low to high, for values beyond an int.
Binder wholeCount(long long Options::*field,
                  long long low,
                  long long high,
                  const char* what) {
  // The same test as in wholeNumber, but with long long from the bounds to the field: --max-pixels
  // goes up to 1000000000000, while a 32-bit int ends at 2147483647.
  return [=](CLI::App& app, const std::string& name, Options& options) {
    return app.add_option(name, options.*field)
        ->check([=](const std::string& value) {
          std::istringstream stream(value);
          long long number = 0;
          if (!(stream >> number) || !(stream >> std::ws).eof() ||
              number < low || number > high) {
            return std::string("expects ") + what + ", got '" + value + "'";
          }
          return std::string();
        });
  };
}

// A number above 0 and at most high; anything else (NaN, infinity, a unit
// after it) is refused with "expects WHAT, got 'VALUE'".
Binder positiveNumber(double Options::*field, double high, const char* what) {
  return [=](CLI::App& app, const std::string& name, Options& options) {
    return app.add_option(name, options.*field)
        ->check([=](const std::string& value) {
          std::istringstream stream(value);
          double number = 0.0;
          // The test for a finite number is needed beside the bounds, because both comparisons are
          // false for NaN. Zero is refused since a meshError of 0 already stands for the
          // full-resolution grid. "5px" leaves "px" unread and is refused too.
          if (!(stream >> number) || !(stream >> std::ws).eof() ||
              !std::isfinite(number) || number <= 0.0 || number > high) {
            return std::string("expects ") + what + ", got '" + value + "'";
          }
          return std::string();
        });
  };
}

// "I,P": a specular intensity from 0 to 1000 and a power above 0 and at most
// 10000 (specular_range.hpp).
std::string parseSpecular(const std::string& value, Options& options) {
  // Returns an empty string on success and the reason otherwise, which is the form a CLI11 check
  // needs. "0.5,20" is read as 0.5, the comma and 20; "0.5;20" fails on the separator and
  // "0.5,20x" on the rest after the power.
  std::istringstream stream(value);
  double intensity = 0.0;
  double power = 0.0;
  char comma = 0;
  if (!(stream >> intensity >> comma >> power) || comma != ',' ||
      !(stream >> std::ws).eof()) {
    return "expects INTENSITY,POWER, got '" + value + "'";
  }
  // The range is tested only after the form, so the user hears about a missing comma before
  // hearing about limits.
  if (!specularIntensityInRange(intensity) || !specularPowerInRange(power)) {
    return "needs an intensity from 0 to 1000 and a power above 0 and at "
           "most 10000, got '" +
           value + "'";
  }
  // Both fields are written together and only after every test has passed, so a refused value
  // leaves the options as they were.
  options.specularIntensity = intensity;
  options.specularPower = power;
  return "";
}

// Built on the first call and never changed afterwards, so the pointers that find() returns stay
// valid for the rest of the program. The order of the rows is the order of the help. A new option
// needs its row and its binder here and a field in Options.
const std::vector<OptionEntry>& entries() {
  static const std::vector<OptionEntry> table = {
      {{"--help", nullptr, "Print this text and the options, then exit."},
       flag(&Options::help)},
      {{"--version", nullptr, "Print the program's version, then exit."},
       flag(&Options::version)},
      {{"--quiet",
        nullptr,
        "Leave out the progress counters and the per-image lines."},
       flag(&Options::quiet)},
      {{"--no-calibration",
        nullptr,
        "Leave out the camera calibration from the ChArUco photographs."},
       flag(&Options::noCalibration)},
      {{"--export",
        "DIR",
        "Write normals, heights, albedo, texture, lights and meshes into DIR."},
       text(&Options::exportDirectory)},
      {{"--no-window",
        nullptr,
        "Run every stage and the exports, then exit without a window."},
       flag(&Options::noWindow)},
      {{"--screenshot",
        "FILE",
        "Draw the window, save its picture as the PNG FILE and exit."},
       text(&Options::screenshotFile)},
      {{"--shaders", "DIR", "Read the shader files from DIR."},
       text(&Options::shaderDirectory)},
      {{"--lights",
        "FILE",
        "Light directions from FILE (lights.json, or x y z lines: x right, "
        "y up, z to the camera) instead of the chrome sphere."},
       text(&Options::lightsFile)},
      {{"--light-intensities",
        "FILE",
        "Divide each photograph by its light's brightness from FILE (r g b "
        "or one value per line, or lights.json)."},
       text(&Options::lightIntensitiesFile)},
      {{"--intensities-from",
        "SET",
        "Measure each light's brightness on the matte sphere set SET (a set "
        "name, or a folder)."},
       text(&Options::intensitiesFrom)},
      {{"--images",
        "DIR",
        "Read the photographs from DIR: those of DIR/filenames.txt, else its "
        "PNG and TIFF files in natural order."},
       text(&Options::imageDirectory)},
      {{"--mask-file",
        "FILE",
        "Solve inside the object mask FILE (implies --mask)."},
       text(&Options::maskFile)},
      {{"--data-root",
        "DIR",
        "Find the data sets below DIR (as LUMEVO_DATA_ROOT does)."},
       text(&Options::dataRoot)},
      {{"--cache-dir",
        "DIR",
        "Keep the run's caches in DIR instead of beside the photographs."},
       text(&Options::cacheDirectory)},
      {{"--mask",
        nullptr,
        "Solve and integrate only inside the object's mask."},
       flag(&Options::mask)},
      {{"--normals",
        "METHOD",
        "Normal estimator: least-squares (default), robust or diffuse."},
       choice(&Options::normals, {"least-squares", "robust", "diffuse"})},
      {{"--precise-lights",
        nullptr,
        "Find the lights from the sub-pixel highlight centroid."},
       flag(&Options::preciseLights)},
      {{"--best",
        nullptr,
        "Best shape: --mask, --precise-lights, --normals diffuse and the best "
        "integrator."},
       flag(&Options::best)},
      {{"--texture",
        "SOURCE",
        "Texture of the relief: median (default) or albedo."},
       choice(&Options::texture, {"median", "albedo"})},
      {{"--integrator",
        "NAME",
        "Height integration: fft (default), poisson (true scale) or "
        "bilateral (true scale, broken at occluding edges)."},
       choice(&Options::integrator, {"fft", "poisson", "bilateral"})},
      {{"--occluding-boundary",
        nullptr,
        "Before integrating, turn the normals near the mask's silhouette "
        "towards the image plane, as at an occluding contour."},
       flag(&Options::occludingBoundary)},
      {{"--mesh-error",
        "PX",
        "Simplify the exported meshes to within PX pixels of the full "
        "heights (above 0)."},
       positiveNumber(&Options::meshError,
                      1e6,
                      "a number of pixels above 0 and at most 1000000")},
      {{"--fit-specular",
        nullptr,
        "Fit the specular intensity and power to the photographs."},
       flag(&Options::fitSpecular)},
      {{"--fit-light-scales",
        nullptr,
        "With --fit-specular, also fit one brightness per light."},
       flag(&Options::fitLightScales)},
      {{"--specular",
        "I,P",
        "Render with specular intensity I (0 to 1000) and power P (above 0, "
        "at most 10000)."},
       // Checked first, so that the value reaches the options only whole.
       [](CLI::App& app, const std::string& name, Options& options) {
         // CLI11 runs the check on the raw text before the callback, and the check parses into a
         // scratch Options. The callback can therefore drop the result of its own parseSpecular
         // call: it only sees values that have already passed.
         return app
             .add_option_function<std::string>(
                 name,
                 [&options](const std::string& value) {
                   parseSpecular(value, options);
                 })
             ->check([](const std::string& value) {
               Options scratch;
               return parseSpecular(value, scratch);
             });
       }},
      {{"--specular-maps",
        nullptr,
        "Estimate the specular intensity and power per pixel."},
       flag(&Options::specularMaps)},
      {{"--light", "K", "Show light K (1-based) at start."},
       wholeNumber(&Options::light, 1, 1000000, "a light number from 1")},
      {{"--threads", "N", "Use N threads in all (default: one per core)."},
       wholeNumber(
           &Options::threads, 1, 1024, "a thread count from 1 to 1024")},
      {{"--max-pixels",
        "N",
        "Refuse images that declare more than N pixels (default 200000000)."},
       wholeCount(&Options::maxPixels,
                  1,
                  1000000000000LL,
                  "a pixel count from 1 to 1000000000000")},
      {{"--whole-photographs",
        nullptr,
        "Decode every photograph whole rather than a band of rows at a time."},
       flag(&Options::wholePhotographs)},
  };
  return table;
}

// The window's picture is always encoded as PNG; a name without that
// extension would be found out only after the whole run, when the encoder is
// chosen from it.
bool hasPngExtension(const std::string& path) {
  // Only the last extension counts, so "a.png.jpg" is refused. A file named just ".png" has no
  // extension for std::filesystem and is refused as well.
  std::string extension = std::filesystem::path(path).extension().string();
  for (char& c : extension) {
    // The cast to unsigned char comes first because std::tolower is undefined for negative values,
    // which a byte outside ASCII has where char is signed.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return extension == ".png";
}

// Exact names only: an abbreviation such as "--thread" finds nothing, and parseCommandLine reports
// it as unknown.
const OptionEntry* find(const std::string& name) {
  for (const OptionEntry& entry : entries()) {
    if (name == entry.row.name) return &entry;
  }
  return nullptr;
}

}  // namespace

const std::vector<OptionRow>& optionTable() {
  // The copy is made once. Rows hold pointers to string literals, so the copies share their text
  // with entries().
  static const std::vector<OptionRow> rows = [] {
    std::vector<OptionRow> out;
    for (const OptionEntry& entry : entries()) out.push_back(entry.row);
    return out;
  }();
  return rows;
}

// Works in three steps: split argv, let CLI11 fill the options, then test the combinations. The
// result is reset first, so nothing survives from an earlier call. On Error it may be partly
// filled and must not be used.
ParseOutcome parseCommandLine(int argc,
                              const char* const* argv,
                              CommandLine& commandLine,
                              std::string& error) {
  commandLine = CommandLine();
  // Options are taken out first, so that the positional rules of the driver
  // see exactly the arguments they saw before options existed.
  std::vector<std::string> tokens;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    // This has to come before the test for "--", which "-h" would fail and so end up a positional.
    // Other arguments with a single dash, such as "-x", do become positionals.
    if (!optionsEnded && argument == "-h") argument = "--help";
    // rfind with position 0 looks at the start of the argument only, so it is a plain prefix test.
    if (optionsEnded || argument.rfind("--", 0) != 0) {
      commandLine.positionals.push_back(argument);
      continue;
    }
    if (argument == "--") {
      optionsEnded = true;
      continue;
    }
    const std::size_t equals = argument.find('=');
    // Without an "=", equals is npos and substr returns the whole argument. "--threads=4" gives
    // the name "--threads".
    const std::string name = argument.substr(0, equals);
    const OptionEntry* entry = find(name);
    if (entry == nullptr) {
      error = "unknown option " + name + ".";
      return ParseOutcome::Error;
    }
    // A null placeholder marks a flag. "--quiet=1" is refused here, before CLI11 sees it, since
    // CLI11 has its own reading of values given to flags.
    if (entry->row.value == nullptr) {
      if (equals != std::string::npos) {
        error = "option " + name + " takes no value.";
        return ParseOutcome::Error;
      }
      tokens.push_back(name);
      continue;
    }
    tokens.push_back(name);
    // The split is at the first "=", so the value may hold more of them: "--export=a=b" gives
    // "a=b". Otherwise the next argument is the value whatever it looks like, and ++i keeps the
    // loop from reading it a second time.
    if (equals != std::string::npos) {
      tokens.push_back(argument.substr(equals + 1));
    } else if (i + 1 < argc) {
      tokens.push_back(argv[++i]);
    } else {
      error = "option " + name + " needs a value " + entry->row.value + ".";
      return ParseOutcome::Error;
    }
  }

  CLI::App app("lumevo");
  app.set_help_flag();  // --help is a row of the table like the others
  // CLI11 throws when two options share a name, so its built-in help flag had to go before this
  // loop binds the "--help" row.
  for (const OptionEntry& entry : entries()) {
    entry.bind(app, entry.row.name, commandLine.options);
  }
  // The first element takes the place of the program name, which CLI11 skips. The others point
  // into the strings of `tokens`, so that vector must stay unchanged until parse() has returned.
  std::vector<const char*> cliArgv = {"lumevo"};
  for (const std::string& token : tokens) cliArgv.push_back(token.c_str());
  try {
    app.parse(static_cast<int>(cliArgv.size()), cliArgv.data());
  } catch (const CLI::ParseError& failure) {
    // Conversion errors and refused checks both arrive here. The full stop is added only where
    // CLI11's message lacks one, to match the messages written above.
    error = failure.what();
    if (!error.empty() && error.back() != '.') error += ".";
    return ParseOutcome::Error;
  }
  if (commandLine.options.best) {
    // Each part of --best stays settable on its own: a value given on the
    // command line wins.
    Options& best = commandLine.options;
    best.mask = true;
    best.preciseLights = true;
    // count() tells whether the option was given, which its value cannot: an explicit "--normals
    // least-squares" equals the default and must still win. "--best --normals robust" thus keeps
    // robust and takes poisson as the integrator.
    if (app.get_option("--normals")->count() == 0) best.normals = "diffuse";
    if (app.get_option("--integrator")->count() == 0)
      best.integrator = kBestIntegrator;
  }
  const Options& options = commandLine.options;
  // Help and version come before the combination rules, so "--help --no-window --screenshot a.png"
  // still prints the help. An unknown option or a bad value has already ended in Error by then.
  if (options.help) return ParseOutcome::Help;
  if (options.version) return ParseOutcome::Version;
  if (options.noWindow && !options.screenshotFile.empty()) {
    error = "--no-window and --screenshot exclude each other.";
    return ParseOutcome::Error;
  }
  if (!options.screenshotFile.empty() &&
      !hasPngExtension(options.screenshotFile)) {
    error =
        "--screenshot: the picture is saved as PNG, so FILE must end in "
        ".png, got '" +
        options.screenshotFile + "'.";
    return ParseOutcome::Error;
  }
  if (!options.lightIntensitiesFile.empty() &&
      !options.intensitiesFrom.empty()) {
    error = "--light-intensities and --intensities-from exclude each other.";
    return ParseOutcome::Error;
  }
  // photometricSettings looks at the mask switch alone, so a named mask file has to turn it on
  // here.
  if (!options.maskFile.empty()) commandLine.options.mask = true;
  return ParseOutcome::Run;
}

void printOptionHelp(std::ostream& out) {
  for (const OptionRow& row : optionTable()) {
    // The left column is padded to 22 characters but not cut: "--light-intensities FILE" has 24
    // and moves its help text two places to the right.
    std::string left = row.name;
    if (row.value != nullptr) left += std::string(" ") + row.value;
    char line[256];
    // snprintf ends the line at 255 characters, so a longer help text would lose its tail without
    // a message.
    std::snprintf(line, sizeof line, "  %-22s %s", left.c_str(), row.help);
    out << line << "\n";
  }
}

void printHelp(std::ostream& out,
               const std::string& usage,
               const std::string& dataRoot) {
  // The overload with an error code does not throw. If it fails it returns an empty path, and the
  // help then shows the data root as it was given.
  std::error_code ignored;
  std::filesystem::path resolved = std::filesystem::absolute(dataRoot, ignored);
  if (resolved.empty()) resolved = dataRoot;
  out << "Usage: lumevo [OPTIONS] OBJECT [CALIBRATION_SET [SCALE]]\n"
      << "       lumevo --images DIR [OPTIONS] [OBJECT [CALIBRATION_SET "
         "[SCALE]]]\n\n"
      << usage << "\n\n"
      << "Data root: " << resolved.string() << "\n"
      << "  The sets are read from DATA_ROOT/2017-12-04/SET/. Set it with the\n"
      << "  environment variable LUMEVO_DATA_ROOT or with --data-root DIR\n"
      << "  (default: data/ in the working directory).\n\n"
      << "Options:\n";
  printOptionHelp(out);
}

std::string versionLine() { return std::string("lumevo ") + LUMEVO_VERSION; }
