// The photometric-stereo stages as a Python module on NumPy arrays: the same
// code the program runs, handed arrays instead of files.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "albedo.hpp"
#include "arrays.hpp"
#include "data_root.hpp"
#include "decoder_grey.hpp"
#include "export.hpp"
#include "file_io.hpp"
#include "image_folder.hpp"
#include "image_sets.hpp"
#include "inputs.hpp"
#include "large_buffers.hpp"
#include "light_directions.hpp"
#include "light_files.hpp"
#include "light_intensities.hpp"
#include "object_mask.hpp"
#include "opencv_on_pool.hpp"
#include "photometric_fit.hpp"
#include "photometric_stage.hpp"
#include "reporter.hpp"
#include "texture.hpp"
#include "thread_pool.hpp"

namespace py = pybind11;
using namespace lumevo_python;

namespace {

// ---------------------------------------------------------------------------
// The method names, as the command line spells them, and what each selects
// in the stage. A new estimator or integrator of the stage is one line here.

template <typename Value>
struct Named {
  // The tables hold string literals, so a bare pointer stays valid for the life of the process.
  // lookup compares it with the caller's name by content, not by address.
  const char* name;
  Value value;
};

// These spellings are part of the Python interface. The default method of normals(), solve() and
// _stage_seconds() is the text 'least-squares', looked up here like any other name, so renaming
// the entry without those defaults would make a call that gives no method raise ValueError. The
// order here is the order of NORMAL_METHODS and of the names in lookup's error message.
const Named<NormalEstimator> kEstimators[] = {
    {"least-squares", NormalEstimator::kLeastSquares},
    {"robust", NormalEstimator::kRobust},
    {"diffuse", NormalEstimator::kDiffuse},
};

// integrate() and solve() default to the text 'fft', which has to stay in this table for the same
// reason as the default estimator. Python sees the names as INTEGRATORS.
const Named<HeightIntegrator> kIntegrators[] = {
    {"fft", HeightIntegrator::kFft},
    {"poisson", HeightIntegrator::kPoisson},
    {"bilateral", HeightIntegrator::kBilateral},
};

// Searches in table order for an exact, case-sensitive match. The table is taken as a reference to
// an array so that its length N is deduced, and a new row needs no count changed. `what` names the
// argument in the message, so solve() can tell a bad method from a bad integrator. There is no
// return after the loop because valueError leaves by an exception.
template <typename Value, size_t N>
Value lookup(const Named<Value> (&table)[N],
             const std::string& name,
             const char* what) {
  // Collected while searching, for the message of a failed lookup. An unknown method 'x' gives:
  // method 'x' is not one of 'least-squares', 'robust', 'diffuse'.
  std::string names;
  for (const Named<Value>& entry : table) {
    if (name == entry.name) return entry.value;
    names += std::string(names.empty() ? "" : ", ") + "'" + entry.name + "'";
  }
  valueError(std::string(what) + " '" + name + "' is not one of " + names +
             ".");
}

// Builds the public name lists from the very tables lookup searches, so a name Python can list is
// a name the calls accept.
template <typename Value, size_t N>
std::vector<std::string> namesOf(const Named<Value> (&table)[N]) {
  std::vector<std::string> names;
  for (const Named<Value>& entry : table) names.push_back(entry.name);
  return names;
}

// ---------------------------------------------------------------------------
// The module's one pool, one thread per core as the program's default, with
// OpenCV's own loops on it. It lives as long as the process: Python gives
// no point late enough to join its workers safely. A process forked from
// this one (multiprocessing's default) has none of the workers, so it makes
// a pool of its own on its first call instead of waiting on them forever.

ThreadPool& modulePool() {
  // Callers reach this with the GIL released, so the GIL does not keep two Python threads from
  // making the first pool at once; this mutex does. It is held just for the check and the
  // construction, not while the pool works.
  static std::mutex mutex;
  // A raw pointer instead of a static object, so that no destructor runs at process exit.
  static ThreadPool* pool = nullptr;
  static pid_t owner = 0;
  std::lock_guard<std::mutex> lock(mutex);
  // A forked child inherits a copy of these statics: pool is not null there, but owner still holds
  // the parent's id. If process 100 made the pool and its child is 101, the ids differ and the
  // child makes its own. The inherited object is abandoned, not deleted, since the threads behind
  // it do not exist in the child.
  if (pool == nullptr || owner != getpid()) {
    pool = new ThreadPool(0);
    // Made after the pool because it is built on it, and deliberately kept by no pointer: it has
    // to last as long as the pool, which is never deleted.
    new OpenCvOnPool(*pool);
    owner = getpid();
  }
  return *pool;
}

// One call's reporter: its lines are kept, not printed; errors become the
// exception's message and warnings Python warnings.
struct Call {
  // Declared before the recorder, which is constructed from it; members are initialised in
  // declaration order, so swapping the two would hand the recorder a reporter that does not exist
  // yet. One Call belongs to one Python call, so messages of parallel calls do not mix.
  Reporter reporter;
  ReportRecorder recorder{reporter, false};

  // Joins the recorded errors and strips trailing newlines and spaces, since the stage ends its
  // lines as for a terminal and a Python exception message should not. Returns an empty string
  // when nothing was reported, which the fail methods take as the sign to use their fallback.
  std::string errors() const {
    std::string text = recorder.text(ReportKind::kError);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
      text.pop_back();
    return text;
  }

  // With the GIL held.
  void warn() const {
    // The entry points call this after the GIL is back and before they test for failure, so
    // warnings reach the caller even when the call then raises. Other kinds of event are skipped
    // here; errors travel through fail and failOs.
    for (const ReportEvent& event : recorder.events()) {
      if (event.kind != ReportKind::kWarning) continue;
      std::string text = event.text;
      while (!text.empty() && text.back() == '\n') text.pop_back();
      // A negative result means the caller's warning filters turn this warning into an exception,
      // which Python has already set. It is passed on as it stands, so it takes precedence over
      // any failure the entry point would have raised next, and later warnings are not issued.
      if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0)
        throw py::error_already_set();
    }
  }

  // For failures that come from the arguments. The message the stage reported wins over the
  // fallback, which serves when a step failed without a word.
  [[noreturn]] void fail(const std::string& fallback) const {
    const std::string text = errors();
    valueError(text.empty() ? fallback : text);
  }
  // The same choice of message as in fail, but for files that could not be read or written. The
  // Python error is set first, because error_already_set takes over whatever error is pending.
  [[noreturn]] void failOs(const std::string& fallback) const {
    const std::string text = errors();
    PyErr_SetString(PyExc_OSError, (text.empty() ? fallback : text).c_str());
    throw py::error_already_set();
  }
};

// For failures before a Call exists, such as a folder that cannot be listed, where the message
// comes as a plain string and not through a reporter.
[[noreturn]] void failOsError(const std::string& message) {
  PyErr_SetString(PyExc_OSError, message.c_str());
  throw py::error_already_set();
}

// The albedo as the caller's photographs hold colour: one channel for grey
// photographs, red-green-blue when they were given so.
cv::Mat albedoAsGiven(const cv::Mat& albedo, const Photographs& set) {
  // An empty map stays empty: extracting a channel or converting colour from an empty image would
  // throw.
  if (albedo.empty()) return albedo;
  cv::Mat out;
  // Tested before rgb, so rgb=True has no effect on grey photographs. Channel 0 is enough because
  // the albedo of grey photographs was computed from three equal channels made by colourFor.
  if (set.channels == 1) {
    cv::extractChannel(albedo, out, 0);
  } else if (set.rgb) {
    // Written to a separate image, so the albedo inside Solved keeps the blue-green-red order the
    // C++ stages use.
    cv::cvtColor(albedo, out, cv::COLOR_BGR2RGB);
  } else {
    // Shares the pixels with the input; no copy is made when the order is already right.
    out = albedo;
  }
  return out;
}

// Keeps the arrays behind views for the length of one call.
struct Keep {
  // Declared by the entry points outside the block that releases the GIL, so the references are
  // dropped with the GIL held and after the stages have finished with the views.
  std::vector<py::object> objects;
};

// Gives the stages a three-channel float view of an (H, W, 3) array. The returned image does not
// own its pixels: they belong to the object appended to `keep`, so the view must not outlive it.
cv::Mat normalView(const py::handle& normals, const char* what, Keep& keep) {
  py::array array = py::array::ensure(normals);
  if (!array) {
    PyErr_Clear();
    valueError(std::string(what) + " is not an array.");
  }
  // The shape is tested before the conversion below, so a wrongly shaped array is refused without
  // being copied. Zero rows or columns are refused too, which lets callers treat the result as a
  // non-empty image.
  if (array.ndim() != 3 || array.shape(2) != 3 || array.shape(0) < 1 ||
      array.shape(1) < 1) {
    valueError(std::string(what) + " must have shape (H, W, 3).");
  }
  // Integer arrays are refused even though they could be converted: a normal map stored as
  // integers is an encoded picture, and a plain cast would take its codes for vector components.
  if (array.dtype().kind() != 'f') {
    valueError(std::string(what) + " has dtype " + dtypeName(array.dtype()) +
               "; float32 or float64 is needed.");
  }
  // A C-contiguous float32 array is used as it is; float64 or another memory layout makes a
  // converted copy. In the second case this object is the copy's sole owner, which is why it, and
  // not the caller's array, goes into `keep`.
  py::array_t<float, py::array::c_style | py::array::forcecast> floats(array);
  keep.objects.push_back(floats);
  // cv::Mat has no constructor for const data, hence the const_cast. The pixels may be the
  // caller's own array, so code that receives this view has to treat it as read-only.
  return cv::Mat(static_cast<int>(floats.shape(0)),
                 static_cast<int>(floats.shape(1)),
                 CV_32FC3,
                 const_cast<float*>(floats.data()));
}

// ---------------------------------------------------------------------------
// Results.

struct NormalsResult {
  // Python objects, so a value must be created, copied and destroyed with the GIL held. weights is
  // None when the estimator gives none, and mask is None when no mask was used.
  py::object normals, albedo, weights, mask, lights;
  std::string method;
  int nonFinitePixels = 0;
};

// What solveCall fills and exportCall reads back. The export does not take this type but looks its
// fields up by their Python names, so a dict with the same keys serves as well.
struct Solution {
  py::object normals, albedo, weights, heights, texture, mask, lights,
      intensities, discontinuities;
  // The caller's own object, not a copy and not the photographs after division by the intensities.
  // Changes made to those arrays between solve() and export() therefore show in the export.
  py::object images;  // the photographs (a list of arrays) for the exports
  std::string method, integrator;
  bool rgb = false;
  int nonFinitePixels = 0;
  // solveCall leaves both at these values. They are writable from Python so that the outcome of
  // fit_specular() can be put in before export() passes them on.
  double specularIntensity = 0.5;
  double specularPower = 2.0;
  std::vector<std::string> lightImages, modelImages;
};

// A copy of the stage's fit in members Python can read. A result with solved false does not reach
// the caller, because fitSpecularCall raises in that case; determined can still be false.
struct SpecularResult {
  bool solved = false;
  bool determined = false;
  std::string undetermined;
  double intensity = 0, power = 0, intensityDeviation = 0, powerDeviation = 0;
  std::vector<double> lightScales;
  int pixels = 0, observations = 0, iterations = 0;
  double rmsBefore = 0, rmsAfter = 0;
};

struct AngularError {
  py::object degrees;
  // The three figures stay NaN when no pixel could be compared, in which case pixels is 0.
  // Starting from zero would make an empty comparison look like a perfect one.
  double mean = NAN, median = NAN, p90 = NAN;
  long long pixels = 0;
};

// images, grey and paths are Python lists with one entry per photograph in the same order;
// photographsOf pairs images and grey by index. mask is None when there is none, and maskPath is
// then normally an empty string.
struct ImageSet {
  py::object images, grey, mask, paths;
  std::string maskPath;
};

// The photographs of `images`; an ImageSet brings the grey images the
// program read beside the colour ones, so that a solve on it is the
// program's even where the decoder's grey is not derived from colour.
Photographs photographsOf(const py::handle& images, bool rgb) {
  // The test also holds for a Folder, which derives from ImageSet. Anything else has to be arrays
  // that readPhotographs accepts.
  if (!py::isinstance<ImageSet>(images)) return readPhotographs(images, rgb);
  const ImageSet& loaded = images.cast<const ImageSet&>();
  // The rgb argument is not used for an ImageSet, because its photographs were read in
  // blue-green-red order. Passing the caller's flag on would swap red and blue.
  Photographs set = readPhotographs(loaded.images, false);
  py::sequence grey = loaded.grey;
  // Bounded by both lengths, so a surplus grey image is ignored and a photograph without one keeps
  // the entry readPhotographs gave it, to be derived from colour where needed.
  for (size_t i = 0; i < set.grey.size() && i < grey.size(); ++i) {
    py::object keep;
    // matView reports through `keep` what the view points into. That object is then stored in
    // set.keep, so that the view lives as long as the set and not just for this turn of the loop.
    set.grey[i] =
        matView(py::reinterpret_borrow<py::array>(grey[i]), "grey", keep);
    set.keep.push_back(keep);
  }
  return set;
}

// Inherits so that a Folder passes wherever an ImageSet does. lights and intensities are None when
// their files are absent; they are not applied by themselves, and the caller passes them to
// normals() or solve().
struct Folder : ImageSet {
  py::object lights, intensities;
  std::string directory, lightsPath, intensitiesPath, listFile;
};

// Brightnesses: (N,) one per light, or (N, 3) red, green, blue.
cv::Mat intensityMatrix(const py::handle& values) {
  // An empty matrix is the sign for no intensities. equalise and solveCall test for it, and arrays
  // without rows are refused below so that nothing else can produce it.
  if (values.is_none()) return cv::Mat();
  py::array array = py::array::ensure(values);
  // Accepts real and signed or unsigned integer types. Booleans and complex numbers are of other
  // kinds and are refused, not silently cast.
  if (!array || (array.dtype().kind() != 'f' && array.dtype().kind() != 'i' &&
                 array.dtype().kind() != 'u')) {
    PyErr_Clear();
    valueError("intensities must be an array of real numbers.");
  }
  py::array_t<float, py::array::c_style | py::array::forcecast> floats(array);
  // One value per light, as (N,) or (N, 1). A one-dimensional array of three values means three
  // lights, not one light's red, green and blue; that would be (1, 3).
  const bool one =
      floats.ndim() == 1 || (floats.ndim() == 2 && floats.shape(1) == 1);
  if (!(one || (floats.ndim() == 2 && floats.shape(1) == 3)) ||
      floats.shape(0) < 1) {
    valueError("intensities must have shape (N,) or (N, 3).");
  }
  // A matrix of its own, not a view, so no Keep is needed. A single brightness is spread over the
  // columns: [2, 4] becomes (2, 2, 2) and (4, 4, 4). With three columns the flat index is i * 3 +
  // c, so light 1's blue is element 5.
  cv::Mat matrix(static_cast<int>(floats.shape(0)), 3, CV_32F);
  for (int i = 0; i < matrix.rows; ++i) {
    for (int c = 0; c < 3; ++c)
      matrix.at<float>(i, c) = floats.data()[one ? i : i * 3 + c];
  }
  return matrix;
}

// The photographs divided by their lights' brightness, as the program's
// --light-intensities divides them (a copy).
bool equalise(Photographs& set, const cv::Mat& intensities, Call& call) {
  // Without intensities the set is left as it is and no copy is made.
  if (intensities.empty()) return true;
  // The division works on the program's LoadedSets, so the photographs are wrapped in one.
  // Assigning cv::Mat copies headers, not pixels; the result goes to a second LoadedSets, and the
  // set's own images are replaced after success.
  LoadedSets sets;
  const bool colour = set.channels == 3;
  // For grey photographs the grey images also stand in the colour slot, and the divided ones are
  // taken back from that slot at the end. Both ends of this function have to agree on that.
  sets.colourModelImages = colour ? set.colour : set.grey;
  sets.greyModelImages = set.grey;
  for (const cv::Mat& grey : set.grey) {
    // An empty grey entry is marked as derived from colour and a filled one as held, so the
    // division can tell a missing grey image from one that was read.
    sets.greySources.push_back(grey.empty() ? GreySource::kFromColour
                                            : GreySource::kHeld);
  }
  sets.width = set.cols;
  sets.height = set.rows;
  LoadedSets divided;
  std::string why;
  if (!equaliseLightIntensities(
          sets, intensities, modulePool(), divided, &why)) {
    // Reported instead of thrown, because this runs without the GIL. The message reaches Python
    // when the entry point regains it and calls fail.
    call.reporter.error() << "Error: The light intensities do not fit the "
                             "photographs: "
                          << why << std::endl;
    return false;
  }
  if (colour) set.colour = divided.colourModelImages;
  set.grey = colour ? divided.greyModelImages : divided.colourModelImages;
  return true;
}

// ---------------------------------------------------------------------------
// The solve shared by normals() and solve().

struct Solved {
  // stage carries the mask in and the normals, the mask and later the heights out, so solve() can
  // continue integrating on the same object. weights stays empty when the estimator gives none;
  // albedo is blue-green-red whatever order the caller uses.
  StageResult stage;
  std::vector<cv::Mat> weights;
  cv::Mat albedo;
};

// Runs prepare, division, grey, normals and albedo in that order, each on the output of the one
// before. It is called without the GIL, so it touches no Python object: `set` goes by reference
// because copying it would change the reference counts in its keep list. False means the reason,
// if any was given, is in the call's recorder.
bool solveNormals(Photographs& set,
                  const cv::Mat& lights,
                  const cv::Mat& intensities,
                  NormalEstimator estimator,
                  const cv::Mat& mask,
                  Call& call,
                  Solved& solved) {
  ThreadPool& pool = modulePool();
  // Must come first. The steps below expect blue-green-red integers, and until this has run the
  // set may still hold red-green-blue images or real numbers.
  prepare(set, pool);
  // Done before any grey image is derived, so that a grey image still missing is made from the
  // divided colours. The other order would leave grey and colour at different brightnesses.
  if (!equalise(set, intensities, call)) return false;
  // Only the least-squares solve derives grey row by row; every other
  // takes the whole grey set.
  if (estimator != NormalEstimator::kLeastSquares) wholeGrey(set, pool);
  PhotometricSettings photometric;
  photometric.normals = estimator;
  // An empty mask means the whole frame, so the mask is switched off instead of being read as
  // nothing inside.
  photometric.useMask = !mask.empty();
  StageSettings settings(photometric, call.reporter, pool);
  // Both input and output: the estimation may hand back a mask with pixels left out, so everything
  // after it has to use solved.stage.mask and not the `mask` argument.
  solved.stage.mask = mask;
  if (!estimateNormalMap(lights,
                         set.grey,
                         set.colour,
                         settings,
                         solved.stage,
                         solved.weights)) {
    return false;
  }
  // Takes the same divided photographs and the weights of the final solve, so the albedo fits the
  // normals it goes with. colourFor turns grey photographs into three equal channels, since this
  // step takes colour.
  solved.albedo = computeAlbedo(solved.stage.normalMap,
                                lights,
                                colourFor(set, pool),
                                solved.weights,
                                solved.stage.mask,
                                call.reporter);
  // An empty albedo is how that step signals failure; the normals alone do not count as success.
  return !solved.albedo.empty();
}

// One array per photograph, in light order. An empty vector becomes None and not an empty list, so
// Python can test for it directly.
py::object weightsOf(const std::vector<cv::Mat>& weights) {
  if (weights.empty()) return py::none();
  py::list list;
  for (const cv::Mat& w : weights) list.append(arrayOf(w));
  return list;
}

// Follows the pattern of the other entry points: read and check arguments with the GIL, release it
// for the stages, take it back, issue warnings, raise on failure, then build the result. Wrong
// arguments thus fail before any long computation starts.
NormalsResult normalsCall(const py::handle& images,
                          const py::handle& lights,
                          const std::string& method,
                          const py::handle& mask,
                          const py::handle& intensities,
                          bool rgb) {
  // Looked up first, so a misspelt name is reported before any photograph is read or converted.
  const NormalEstimator estimator = lookup(kEstimators, method, "method");
  Photographs set = photographsOf(images, rgb);
  const cv::Mat lightRows = lightMatrix(lights, "lights");
  // Checked against the photographs' size, so it has to follow photographsOf. None gives an empty
  // image.
  const cv::Mat maskView = readMask(mask, set.rows, set.cols);
  const cv::Mat brightness = intensityMatrix(intensities);
  Call call;
  Solved solved;
  bool ok;
  {
    // Other Python threads run while this object lives, so nothing inside the block may create,
    // copy or drop a Python object. `set` and the views are declared outside, which keeps the
    // arrays they point into referenced throughout. The closing brace takes the GIL back, which
    // warn and arrayOf need.
    py::gil_scoped_release release;
    ok = solveNormals(
        set, lightRows, brightness, estimator, maskView, call, solved);
  }
  call.warn();
  if (!ok) call.fail("The normals could not be estimated.");
  NormalsResult result;
  result.normals = arrayOf(solved.stage.normalMap);
  result.albedo = arrayOf(albedoAsGiven(solved.albedo, set));
  result.weights = weightsOf(solved.weights);
  // The mask as the estimation left it, which can be smaller than the one passed in. The explicit
  // py::object on both sides gives the conditional one common type.
  result.mask = solved.stage.mask.empty()
                    ? py::object(py::none())
                    : py::object(arrayOf(solved.stage.mask));
  // The matrix the solve used, after conversion, and not the caller's object, so that later
  // changes to the latter do not alter what is reported.
  result.lights = arrayOf(lightRows);
  result.method = method;
  result.nonFinitePixels = solved.stage.nonFinitePixels;
  return result;
}

// Starts from a normal map alone, so it needs no photographs or lights and runs the same
// heightsFromNormalMap as solve().
py::object integrateCall(const py::handle& normals,
                         const py::handle& mask,
                         const std::string& method,
                         bool breaks) {
  const HeightIntegrator integrator = lookup(kIntegrators, method, "method");
  Keep keep;
  const cv::Mat normalMap = normalView(normals, "normals", keep);
  const cv::Mat maskView = readMask(mask, normalMap.rows, normalMap.cols);
  Call call;
  StageResult result;
  bool ok;
  {
    py::gil_scoped_release release;
    PhotometricSettings photometric;
    photometric.integrator = integrator;
    // The flag and result.mask describe the same mask and must agree; both come from maskView.
    photometric.useMask = !maskView.empty();
    StageSettings settings(photometric, call.reporter, modulePool());
    result.mask = maskView;
    ok = heightsFromNormalMap(normalMap, settings, result);
  }
  call.warn();
  if (!ok) call.fail("The heights could not be integrated.");
  py::object heights = arrayOf(result.heightMap);
  // `breaks` changes what is returned, not what is computed: the heights are the same either way.
  // With it, the second item is None when the integrator produced no map of breaks.
  if (!breaks) return heights;
  return py::make_tuple(heights,
                        result.discontinuities.empty()
                            ? py::object(py::none())
                            : py::object(arrayOf(result.discontinuities)));
}

// Chains solveNormals, heightsFromNormalMap and the median texture within one release of the GIL.
// A failed step skips those after it, and the one test after the block then raises with whatever
// was recorded.
Solution solveCall(const py::handle& images,
                   const py::handle& lights,
                   const py::handle& mask,
                   const std::string& method,
                   const std::string& integratorName,
                   const py::handle& intensities,
                   bool rgb) {
  // Both names are checked before the photographs are touched, so a wrong integrator does not show
  // up after the normals have been solved.
  const NormalEstimator estimator = lookup(kEstimators, method, "method");
  const HeightIntegrator integrator =
      lookup(kIntegrators, integratorName, "integrator");
  Photographs set = photographsOf(images, rgb);
  const cv::Mat lightRows = lightMatrix(lights, "lights");
  const cv::Mat maskView = readMask(mask, set.rows, set.cols);
  const cv::Mat brightness = intensityMatrix(intensities);
  Call call;
  Solved solved;
  cv::Mat texture;
  bool ok;
  {
    py::gil_scoped_release release;
    ok = solveNormals(
        set, lightRows, brightness, estimator, maskView, call, solved);
    if (ok) {
      // Settings are made anew here instead of shared with solveNormals, because useMask has to
      // follow the mask that estimation left in stage and not the one the caller gave.
      PhotometricSettings photometric;
      photometric.normals = estimator;
      photometric.integrator = integrator;
      photometric.useMask = !solved.stage.mask.empty();
      StageSettings settings(photometric, call.reporter, modulePool());
      // Reads the normal map and writes the heights and breaks within the same StageResult.
      ok = heightsFromNormalMap(solved.stage.normalMap, settings, solved.stage);
    }
    if (ok) {
      // Uses the set after preparation and any division, so the texture has the lights' brightness
      // evened out as the normals do. An empty texture does not make the call fail: `ok` is not
      // changed, and the solution's texture becomes None.
      texture = getMedianImage(
          colourFor(set, modulePool()), set.rows, set.cols, call.reporter);
    }
  }
  call.warn();
  if (!ok) call.fail("The photographs could not be solved.");
  Solution solution;
  solution.normals = arrayOf(solved.stage.normalMap);
  solution.albedo = arrayOf(albedoAsGiven(solved.albedo, set));
  solution.weights = weightsOf(solved.weights);
  solution.heights = arrayOf(solved.stage.heightMap);
  solution.discontinuities =
      solved.stage.discontinuities.empty()
          ? py::object(py::none())
          : py::object(arrayOf(solved.stage.discontinuities));
  // The texture handed on is 8-bit, the median of 16-bit photographs rounded
  // as the stage rounds it.
  if (!texture.empty() && texture.depth() == CV_16U)
    texture.convertTo(texture, CV_8U, 1.0 / 257.0);
  // The steps below need this order: the depth was reduced first, then red and blue are exchanged,
  // then grey photographs drop to one channel. For grey photographs given with rgb=True the
  // exchange is harmless, as the channels are equal.
  if (!texture.empty() && set.rgb)
    cv::cvtColor(texture, texture, cv::COLOR_BGR2RGB);
  if (!texture.empty() && set.channels == 1)
    cv::extractChannel(texture, texture, 0);
  solution.texture =
      texture.empty() ? py::object(py::none()) : py::object(arrayOf(texture));
  solution.mask = solved.stage.mask.empty()
                      ? py::object(py::none())
                      : py::object(arrayOf(solved.stage.mask));
  solution.lights = arrayOf(lightRows);
  solution.intensities = brightness.empty() ? py::object(py::none())
                                            : py::object(arrayOf(brightness));
  // Keeps a reference to what the caller passed. For an ImageSet that includes its grey images, so
  // that exportCall can open the set again in the same way.
  solution.images = py::reinterpret_borrow<py::object>(images);
  solution.method = method;
  solution.integrator = integratorName;
  // Kept because exportCall needs it to read `images` again in the right channel order.
  solution.rgb = rgb;
  solution.nonFinitePixels = solved.stage.nonFinitePixels;
  return solution;
}

// Finds the sphere's box from the mask, measures one highlight per photograph and turns the
// highlights into directions. Row i of the result belongs to photograph i.
py::array lightsFromSphereCall(const py::handle& images,
                               const py::handle& mask,
                               bool precise) {
  Photographs set = photographsOf(images, false);
  const cv::Mat maskView = readMask(mask, set.rows, set.cols);
  // Elsewhere None means the whole frame; here the outline defines the sphere itself, so there is
  // no sensible default.
  if (maskView.empty()) valueError("mask is needed: it outlines the sphere.");
  // The sub-pixel outline weighs an 8-bit mask's rim by its values, as the
  // program weighs those of its mask file.
  cv::Mat outlineMask = maskView;
  py::object keep;
  // readMask flattens the mask to 255 and 0, which loses the grey levels along an antialiased rim.
  // For a two-dimensional 8-bit array the original values are viewed again here. Other types keep
  // the flattened mask as their outline, while the box is taken from the flattened mask in both
  // cases.
  py::array maskArray = py::array::ensure(mask);
  if (maskArray && maskArray.ndim() == 2 &&
      cvDepthOf(maskArray.dtype()) == CV_8U)
    outlineMask = matView(maskArray, "mask", keep);
  Call call;
  cv::Mat lights;
  {
    py::gil_scoped_release release;
    ThreadPool& pool = modulePool();
    prepare(set, pool);
    // The highlights are measured on grey images, so each entry has to be filled before the
    // parallel loop reads it.
    wholeGrey(set, pool);
    const cv::Rect box = getBoundingBox(maskView, call.reporter);
    // An empty box leaves `lights` empty, which is raised as a failure below once the GIL is held
    // again.
    if (box.area() > 0) {
      // Sized in advance so that each index is written by one worker and no lock is needed;
      // appending from the workers would race and lose the light order.
      std::vector<SphereHighlight> highlights(set.grey.size());
      pool.parallelFor(
          0, static_cast<int>(highlights.size()), [&](int begin, int end) {
            for (int i = begin; i < end; ++i)
              highlights[i] = measureSphereHighlight(set.grey[i], box);
          });
      // Receives the highlights together, after parallelFor has finished, because the result is
      // one matrix with a row per light.
      lights =
          getLightDirectionsFromHighlights(highlights,
                                           box,
                                           call.reporter,
                                           precise,
                                           sphereOutlineOf(outlineMask, box));
    }
  }
  call.warn();
  if (lights.empty()) call.fail("No light could be found on the sphere.");
  return arrayOf(lights);
}

// Samples observations from the photographs, optionally replaces their starting albedo, then fits.
// The photographs are not divided by intensities here; differences between lights can be fitted
// instead with fit_light_scales.
SpecularResult fitSpecularCall(const py::handle& images,
                               const py::handle& normals,
                               const py::handle& albedo,
                               const py::handle& lights,
                               const py::handle& mask,
                               bool fitLightScales,
                               bool rgb) {
  Photographs set = photographsOf(images, rgb);
  Keep keep;
  const cv::Mat normalMap = normalView(normals, "normals", keep);
  // Checked here because the samples address normals, photographs and albedo by the same pixel
  // position.
  if (normalMap.rows != set.rows || normalMap.cols != set.cols)
    valueError("normals must have the photographs' rows and columns.");
  const cv::Mat lightRows = lightMatrix(lights, "lights");
  const cv::Mat maskView = readMask(mask, set.rows, set.cols);
  cv::Mat albedoMap;
  if (!albedo.is_none()) {
    py::array_t<float, py::array::c_style | py::array::forcecast> values(
        py::array::ensure(albedo));
    // The channel count has to match the photographs, so (H, W, 1) goes with grey ones and (H, W,
    // 3) with colour. A plain (H, W) albedo is accepted with either.
    if (!values ||
        !(values.ndim() == 2 ||
          (values.ndim() == 3 && values.shape(2) == set.channels)) ||
        values.shape(0) != set.rows || values.shape(1) != set.cols) {
      valueError("albedo must be (H, W) or (H, W, C) of the photographs.");
    }
    // The conversion may have made a copy that nothing else owns; without this the view below
    // would point to freed memory once `values` goes out of scope.
    keep.objects.push_back(values);
    albedoMap = cv::Mat(set.rows,
                        set.cols,
                        CV_32FC(values.ndim() == 3 ? set.channels : 1),
                        const_cast<float*>(values.data()));
  }
  Call call;
  SpecularFit fit;
  {
    py::gil_scoped_release release;
    ThreadPool& pool = modulePool();
    prepare(set, pool);
    SpecularFitSettings settings;
    settings.fitLightScales = fitLightScales;
    // Also computes a starting albedo for each sampled pixel, which the loop below overwrites when
    // the caller gave one. It must therefore run before that loop.
    SpecularSamples samples = sampleSpecularObservations(normalMap,
                                                         lightRows,
                                                         colourFor(set, pool),
                                                         maskView,
                                                         settings,
                                                         call.reporter);
    // A given albedo starts the fit instead of the Lambertian one.
    if (!albedoMap.empty()) {
      // samples.pixels and samples.startAlbedo run in parallel: entry i of one belongs to entry i
      // of the other. The albedo is read just at the sampled positions.
      for (size_t i = 0; i < samples.pixels.size(); ++i) {
        const cv::Point& at = samples.pixels[i];
        cv::Vec3f value;
        if (albedoMap.channels() == 1) {
          // One grey value starts all three channels alike, matching the three equal channels
          // colourFor makes from grey photographs.
          value = cv::Vec3f::all(albedoMap.at<float>(at));
        } else {
          value = albedoMap.at<cv::Vec3f>(at);
          // The given albedo follows the caller's channel order, the samples are blue-green-red.
          // (0.9, 0.5, 0.1) given as red-green-blue becomes (0.1, 0.5, 0.9).
          if (set.rgb) std::swap(value[0], value[2]);
        }
        samples.startAlbedo[i] = value;
      }
    }
    // With no samples the fit keeps its initial state, which the solved test below turns into an
    // exception.
    if (!samples.pixels.empty())
      fit = fitSpecularToSamples(samples, settings, call.reporter);
  }
  call.warn();
  if (!fit.solved) call.fail("The specular fit found nothing to fit.");
  SpecularResult result;
  result.solved = fit.solved;
  result.determined = fit.determined;
  result.undetermined = fit.undetermined;
  result.intensity = fit.intensity;
  result.power = fit.power;
  result.intensityDeviation = fit.intensityDeviation;
  result.powerDeviation = fit.powerDeviation;
  result.lightScales = fit.lightScales;
  result.pixels = fit.pixels;
  result.observations = fit.observations;
  result.iterations = fit.iterations;
  result.rmsBefore = fit.rmsBefore;
  result.rmsAfter = fit.rmsAfter;
  return result;
}

// numpy.percentile's linear rule over sorted values.
double percentileOf(std::vector<float>& values, double fraction) {
  // Also protects the next line, where size() - 1 on an unsigned zero would wrap round to a huge
  // number.
  if (values.empty()) return NAN;
  // For {40, 10, 30, 20} and 0.5 the position is 1.5: between the values of rank 1 and 2, 20 and
  // 30, which gives 25. For 0.9 it is 2.7, so 30 + 0.7 * 10 = 37.
  const double position = fraction * static_cast<double>(values.size() - 1);
  const size_t lower = static_cast<size_t>(std::floor(position));
  // The input need not be sorted. This puts the value of rank `lower` in its place with nothing
  // smaller after it, in linear time on average instead of a full sort. It reorders the caller's
  // vector but keeps its contents, so the function can be called again on it.
  std::nth_element(values.begin(), values.begin() + lower, values.end());
  const double low = values[lower];
  // The position is the last rank, as for a single value or a fraction of 1; there is no neighbour
  // to interpolate with.
  if (lower + 1 >= values.size()) return low;
  // What follows rank `lower` is unordered but not smaller, so its minimum is the value of the
  // next rank.
  const double high =
      *std::min_element(values.begin() + lower + 1, values.end());
  return low + (position - static_cast<double>(lower)) * (high - low);
}

// Compares directions and not lengths: both vectors are normalised, so neither map has to hold
// unit vectors. NaN in the degree map marks pixels left out and is also what keeps them from the
// statistics.
AngularError angularErrorCall(const py::handle& normals,
                              const py::handle& truth,
                              const py::handle& mask) {
  Keep keep;
  const cv::Mat a = normalView(normals, "normals", keep);
  const cv::Mat b = normalView(truth, "truth", keep);
  if (a.size() != b.size())
    valueError("normals and truth must have one shape.");
  const cv::Mat maskView = readMask(mask, a.rows, a.cols);
  cv::Mat degrees(a.size(), CV_32F);
  std::vector<float> valid;
  double sum = 0;
  {
    py::gil_scoped_release release;
    modulePool().parallelFor(0, a.rows, [&](int begin, int end) {
      for (int y = begin; y < end; ++y) {
        const cv::Vec3f* p = a.ptr<cv::Vec3f>(y);
        const cv::Vec3f* q = b.ptr<cv::Vec3f>(y);
        const uchar* m = maskView.empty() ? nullptr : maskView.ptr<uchar>(y);
        float* out = degrees.ptr<float>(y);
        for (int x = 0; x < a.cols; ++x) {
          // The product of the lengths serves both as divisor and as test. With (0, 0, 2) and (0,
          // 1, 1) it is about 2.83, the dot product is 2, the cosine 0.707 and the angle 45
          // degrees.
          const double norms = cv::norm(p[x]) * cv::norm(q[x]);
          // Written as !(norms > 0) and not norms <= 0 so that NaN is caught too, since
          // comparisons with NaN are false. Infinite components are caught by isfinite.
          if ((m != nullptr && m[x] == 0) || !(norms > 0) ||
              !std::isfinite(norms)) {
            out[x] = NAN;
            continue;
          }
          // Rounding can put the quotient of two parallel vectors slightly above 1, where acos
          // gives NaN. Without the clamp such perfect matches would be dropped from the statistics
          // as if they were masked.
          const double cosine =
              std::max(-1.0, std::min(1.0, p[x].dot(q[x]) / norms));
          out[x] = static_cast<float>(std::acos(cosine) * 180.0 / CV_PI);
        }
      }
    });
    // Gathered on one thread in row order after the parallel part, so the mean does not depend on
    // how the rows were split among the workers.
    valid.reserve(a.total());
    for (int y = 0; y < a.rows; ++y) {
      const float* row = degrees.ptr<float>(y);
      for (int x = 0; x < a.cols; ++x) {
        if (std::isnan(row[x])) continue;
        valid.push_back(row[x]);
        sum += row[x];
      }
    }
  }
  AngularError result;
  result.degrees = arrayOf(degrees);
  result.pixels = static_cast<long long>(valid.size());
  if (!valid.empty()) {
    result.mean = sum / static_cast<double>(valid.size());
    // percentileOf reorders `valid`, which is harmless here: the sum is complete, and the degree
    // map keeps the pixels' positions.
    result.median = percentileOf(valid, 0.5);
    result.p90 = percentileOf(valid, 0.9);
  }
  return result;
}

// Loads PREFIX0.png and those that follow it, with PREFIXmask.png when it exists, PREFIX being
// what setPrefix makes of root and name.
ImageSet loadSetCall(const std::string& root, const std::string& name, int s) {
  // The name becomes part of a path, so a slash or a dot directory would lead to a place other
  // than a set of this root.
  if (name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string::npos) {
    valueError("The set name '" + name + "' is not one directory name.");
  }
  std::string base = root.empty() ? dataRootDirectory() : root;
  // The prefix is built by joining strings, so the root needs its closing slash.
  if (base.back() != '/') base += '/';
  const std::string prefix = setPrefix(base, name);
  // Values below 2, including zero and negatives, mean full size.
  const int scale = s < 2 ? 1 : s;
  Call call;
  std::vector<cv::Mat> grey, colour;
  cv::Mat mask;
  bool hasMask = false;
  {
    py::gil_scoped_release release;
    int unscaledCols = 0, unscaledRows = 0, width = 0, height = 0;
    loadModelImages(grey,
                    colour,
                    prefix,
                    scale,
                    unscaledCols,
                    unscaledRows,
                    width,
                    height,
                    call.reporter);
    std::error_code error;
    // The overload with an error code does not throw, so a path that cannot be examined counts as
    // having no mask.
    hasMask = std::filesystem::exists(prefix + "mask.png", error);
    // The mask is loaded to the size the photographs came out with, so it has to wait until they
    // are read and is skipped if none was.
    if (!colour.empty() && hasMask)
      mask = loadModelMask(prefix, scale, height, width, call.reporter);
  }
  call.warn();
  if (colour.empty())
    call.failOs("No model images could be loaded from " + prefix + "0.png.");
  // A mask that exists but cannot be read is an error and not the same as no mask; otherwise the
  // caller would solve the whole frame without noticing. The missing photographs are reported
  // first, since the mask is not even tried in that case.
  if (hasMask && mask.empty())
    call.failOs("The mask " + prefix + "mask.png could not be read.");
  ImageSet set;
  py::list images, greys, paths;
  for (size_t i = 0; i < colour.size(); ++i) {
    images.append(arrayOf(colour[i]));
    greys.append(arrayOf(grey[i]));
    // Relies on the set being numbered from 0 without gaps, so that the position in the list is
    // the number in the file name.
    paths.append(prefix + std::to_string(i) + ".png");
  }
  set.images = images;
  set.grey = greys;
  set.paths = paths;
  set.mask = mask.empty() ? py::object(py::none()) : py::object(arrayOf(mask));
  if (hasMask) set.maskPath = prefix + "mask.png";
  return set;
}

// A folder as the program's --images reads it, with the benchmark layout's
// light files beside the photographs when they are there.
Folder loadFolderCall(const std::string& directory) {
  // Lists the folder first, then reads the light files, then decodes the photographs: the cheap
  // checks come before the costly one. No Call exists until the decoding, hence failOsError for
  // the early failures.
  ImageFolder folder;
  std::string error;
  if (!readImageFolder(directory, folder, &error))
    failOsError("Error: " + error);
  Folder result;
  result.directory = folder.directory;
  result.listFile = folder.listFile;
  // Light files are read and checked before the photographs are decoded.
  LightFile lights, intensities;
  const std::string lightsPath = folder.directory + "light_directions.txt";
  const std::string intensitiesPath =
      folder.directory + "light_intensities.txt";
  // The light files must fit the number of photographs listed; lights and photographs are paired
  // by position, so a missing line would shift those after it.
  const size_t count = folder.photographs.size();
  std::error_code ignored;
  // An absent file is fine and gives None, whereas one that is there but unreadable or of the
  // wrong length raises. A path that cannot be examined counts as absent.
  if (std::filesystem::exists(lightsPath, ignored)) {
    if (!readLightDirectionsFile(lightsPath, lights, &error) ||
        !lightFileMatches(lightsPath, lights, count, "lights", &error))
      failOsError("Error: " + error);
    result.lightsPath = lightsPath;
  }
  if (std::filesystem::exists(intensitiesPath, ignored)) {
    if (!readLightIntensitiesFile(intensitiesPath, intensities, &error) ||
        !lightFileMatches(
            intensitiesPath, intensities, count, "intensities", &error))
      failOsError("Error: " + error);
    result.intensitiesPath = intensitiesPath;
  }
  Call call;
  LoadedSets sets;
  cv::Mat mask;
  bool loaded;
  const bool hasMask = std::filesystem::exists(folder.maskPath, ignored);
  {
    py::gil_scoped_release release;
    ThreadPool& pool = modulePool();
    LoadRequest request(call.reporter, pool);
    request.modelPaths = folder.photographs;
    request.modelMaskPath = folder.maskPath;
    // There is just the one set of photographs here; the sphere's photographs are not part of a
    // folder.
    request.readCalibrationSet = false;
    // Names caches only, and nothing is cached here.
    request.modelPrefix = folder.directory;
    std::string why;
    loaded = loadSets(request, sets, &why);
    if (loaded) {
      // The loader may leave a grey image empty where it can be derived from colour. Python gets a
      // complete list, so the gaps are filled here, each by one worker writing its own entry.
      pool.parallelFor(
          0, static_cast<int>(sets.greyModelImages.size()), [&](int b, int e) {
            for (int i = b; i < e; ++i) {
              if (sets.greyModelImages[i].empty())
                sets.greyModelImages[i] =
                    greyOfColour(sets.colourModelImages[i]);
            }
          });
      if (hasMask) {
        // Comes after the loop above because it takes the grey images, which have to be complete
        // by then.
        mask = objectMaskFromFile(folder.maskPath,
                                  1,
                                  sets.greyModelImages,
                                  sets.width,
                                  sets.height,
                                  call.reporter);
      }
    }
  }
  call.warn();
  // Raised after the warnings, so that those about individual files reach the caller as well.
  if (!loaded) call.failOs("No photograph of " + directory + " could be read.");
  py::list images, greys, paths;
  for (size_t i = 0; i < sets.colourModelImages.size(); ++i) {
    images.append(arrayOf(sets.colourModelImages[i]));
    greys.append(arrayOf(sets.greyModelImages[i]));
    // Uses the path the loader reports for the photograph, or the listed one at the same position
    // if it reports fewer.
    paths.append(i < sets.modelPaths.size() ? sets.modelPaths[i]
                                            : folder.photographs[i]);
  }
  result.images = images;
  result.grey = greys;
  result.paths = paths;
  result.mask =
      mask.empty() ? py::object(py::none()) : py::object(arrayOf(mask));
  if (hasMask) result.maskPath = folder.maskPath;
  result.lights = lights.values.empty() ? py::object(py::none())
                                        : py::object(arrayOf(lights.values));
  result.intensities = intensities.values.empty()
                           ? py::object(py::none())
                           : py::object(arrayOf(intensities.values));
  return result;
}

// A field of an export's result: an attribute, or a key of a mapping.
py::object fieldOf(const py::handle& result, const char* name) {
  if (py::isinstance<py::dict>(result)) {
    py::dict dict = py::reinterpret_borrow<py::dict>(result);
    return dict.contains(name) ? py::object(dict[name])
                               : py::object(py::none());
  }
  return py::getattr(result, name, py::none());
}

// Gathers the fields into a RunResults, mostly as views, brings colours to blue-green-red and
// hands it to exportResults. The Python objects are read before the GIL is released, and `keep`
// holds what the views point into until the files are written.
bool exportCall(const std::string& directory, const py::handle& result) {
  Keep keep;
  RunResults run;
  py::object normals = fieldOf(result, "normals");
  py::object heights = fieldOf(result, "heights");
  py::object lights = fieldOf(result, "lights");
  // The three fields without which nothing can be exported. They are tested together, before any
  // conversion.
  if (normals.is_none() || heights.is_none() || lights.is_none())
    valueError("the result needs normals, heights and lights.");
  // Read first because the other maps are checked against its rows and columns.
  run.normalMap = normalView(normals, "normals", keep);
  {
    py::array_t<float, py::array::c_style | py::array::forcecast> h(heights);
    if (h.ndim() != 2 || h.shape(0) != run.normalMap.rows ||
        h.shape(1) != run.normalMap.cols)
      valueError("heights must be (H, W) of the normals.");
    // A heights array of another type or layout is converted to a copy that `h` alone owns, and
    // `h` ends with this block while the view lives on.
    keep.objects.push_back(h);
    run.heightMap =
        cv::Mat(run.normalMap.size(), CV_32F, const_cast<float*>(h.data()));
  }
  run.lightDirections = lightMatrix(lights, "lights");
  run.lightIntensities = intensityMatrix(fieldOf(result, "intensities"));
  py::object breaks = fieldOf(result, "discontinuities");
  if (!breaks.is_none()) {
    py::object breaksKeep;
    // Viewed in place and not converted, so the type is checked exactly below; a bool or float map
    // is refused.
    run.discontinuities =
        matView(py::array::ensure(breaks), "discontinuities", breaksKeep);
    keep.objects.push_back(breaksKeep);
    if (run.discontinuities.size() != run.normalMap.size() ||
        run.discontinuities.type() != CV_8UC1)
      valueError("discontinuities must be (H, W) uint8 of the normals.");
  }
  run.objectMask =
      readMask(fieldOf(result, "mask"), run.normalMap.rows, run.normalMap.cols);
  py::object images = fieldOf(result, "images");
  Photographs set;
  // Without images `set` stays empty, which the test on set.grey below takes as nothing to
  // convert.
  if (!images.is_none()) {
    py::object rgb = fieldOf(result, "rgb");
    set = photographsOf(images, !rgb.is_none() && rgb.cast<bool>());
  }
  py::object albedo = fieldOf(result, "albedo");
  cv::Mat albedoMap;
  if (!albedo.is_none()) {
    py::object albedoKeep;
    albedoMap = matView(py::array::ensure(albedo), "albedo", albedoKeep);
    keep.objects.push_back(albedoKeep);
    if (albedoMap.size() != run.normalMap.size())
      valueError("albedo must have the normals' rows and columns.");
  }
  py::object texture = fieldOf(result, "texture");
  cv::Mat textureMap;
  if (!texture.is_none()) {
    py::object textureKeep;
    textureMap = matView(py::array::ensure(texture), "texture", textureKeep);
    keep.objects.push_back(textureKeep);
    // The texture is written as it is, so other depths are refused instead of being scaled by a
    // guess. The albedo, by contrast, is converted to float below.
    if (textureMap.depth() != CV_8U ||
        (textureMap.channels() != 3 && textureMap.channels() != 1))
      valueError("texture must be uint8, (H, W) or (H, W, 3).");
  }
  // These keys are the Python names under which Solution shows its members; renaming one there
  // alone would make the lookup return None and the value would be skipped silently. A missing
  // value leaves the default of RunResults. key[9] is the letter after 'specular_', so 'i' picks
  // the intensity and 'p' the power.
  for (const char* key : {"specular_intensity", "specular_power"}) {
    py::object value = fieldOf(result, key);
    if (value.is_none()) continue;
    (key[9] == 'i' ? run.specularIntensity : run.specularPower) =
        value.cast<double>();
  }
  // Told apart by the first letter, 'l' or 'm'. Each must be a sequence of strings, or the cast
  // raises.
  for (const char* key : {"light_images", "model_images"}) {
    py::object value = fieldOf(result, key);
    if (value.is_none()) continue;
    (key[0] == 'l' ? run.lightImages : run.modelImages) =
        value.cast<std::vector<std::string>>();
  }
  // Taken before the set is prepared, since it describes the order in which albedo and texture
  // were given, not the state of the set afterwards.
  const bool rgbGiven = set.rgb;
  Call call;
  bool ok;
  {
    py::gil_scoped_release release;
    ThreadPool& pool = modulePool();
    // The photographs are opened anew from `images`, so they are not divided by the intensities;
    // those go to the export separately in run.lightIntensities.
    if (!set.grey.empty()) {
      prepare(set, pool);
      run.colourModelImages = colourFor(set, pool);
    }
    // The exports take the albedo and texture blue-green-red, three channels.
    if (!albedoMap.empty()) {
      // A new image, because the albedo is a view of the caller's array and must not be changed. A
      // single channel is turned into float before cvtColor, which does not take every depth numpy
      // can hold.
      cv::Mat bgr;
      if (albedoMap.channels() == 1) {
        cv::Mat channel;
        albedoMap.convertTo(channel, CV_32F);
        cv::cvtColor(channel, bgr, cv::COLOR_GRAY2BGR);
      } else {
        // convertTo changes the depth and leaves the channel count as it is.
        albedoMap.convertTo(bgr, CV_32FC3);
        if (rgbGiven) cv::cvtColor(bgr, bgr, cv::COLOR_RGB2BGR);
      }
      run.albedo = bgr;
    }
    if (!textureMap.empty()) {
      if (textureMap.channels() == 1)
        cv::cvtColor(textureMap, run.texture, cv::COLOR_GRAY2BGR);
      else if (rgbGiven)
        cv::cvtColor(textureMap, run.texture, cv::COLOR_RGB2BGR);
      else
        run.texture = textureMap;
    } else if (!run.albedo.empty()) {
      // Without a texture the albedo stands in for it, so the albedo has to be dealt with first;
      // run.albedo is already blue-green-red. Values are rounded and clipped: 0.2 becomes 51 and
      // 1.2 becomes 255.
      run.albedo.convertTo(run.texture, CV_8UC3, 255.0);
    }
    // The chain stops at the first false, so nothing is written without a texture. The comma
    // expression sets the variable and goes on whatever setenv returns. OpenCV builds can keep
    // their OpenEXR codec off unless this variable is set, so it has to be set before the export
    // writes its .exr files.
    ok = !run.texture.empty() &&
         (::setenv("OPENCV_IO_ENABLE_OPENEXR", "1", 1), true) &&
         exportResults(directory, run, call.reporter);
  }
  call.warn();
  // Tested before `ok`, which is false in this case too; the other order would report a missing
  // argument as a file that could not be written.
  if (run.texture.empty())
    valueError("the result needs a texture, an albedo, or both.");
  if (!ok)
    call.failOs("Not every export could be written to " + directory + ".");
  py::list written;
  return ok;
}

// The C++ steps of normals() on the same photographs, timed in this process
// without any of the module's conversions: the baseline of its overhead.
double stageSecondsCall(const py::handle& images,
                        const py::handle& lights,
                        const std::string& method) {
  // Has to follow the steps of solveNormals, without mask and intensities. A change there that is
  // not repeated here makes the comparison with normals() meaningless.
  const NormalEstimator estimator = lookup(kEstimators, method, "method");
  Photographs set = readPhotographs(images, false);
  const cv::Mat lightRows = lightMatrix(lights, "lights");
  // With 8-bit blue-green-red input there is nothing for prepare to convert and colourFor has
  // nothing to expand, so both can be left out of the timed part.
  if (set.depth != CV_8U || set.channels != 3)
    valueError("the baseline takes 8-bit colour photographs.");
  Call call;
  double seconds = 0;
  bool ok = false;
  {
    py::gil_scoped_release release;
    ThreadPool& pool = modulePool();
    // Started after the arguments are read and the pool exists, so neither the reading nor the
    // creation of threads on a first call is counted.
    const auto start = std::chrono::steady_clock::now();
    {
      // Left as empty entries for least squares, which derives grey itself; the other estimators
      // take the full set, as in solveNormals.
      std::vector<cv::Mat> grey(set.colour.size());
      if (estimator != NormalEstimator::kLeastSquares) {
        pool.parallelFor(0, static_cast<int>(grey.size()), [&](int b, int e) {
          for (int i = b; i < e; ++i)
            grey[i] = decoderGreyFromColour(set.colour[i]);
        });
      }
      PhotometricSettings photometric;
      photometric.normals = estimator;
      StageSettings settings(photometric, call.reporter, pool);
      StageResult result;
      std::vector<cv::Mat> weights;
      ok = estimateNormalMap(
          lightRows, grey, set.colour, settings, result, weights);
      if (ok) {
        const cv::Mat albedo = computeAlbedo(result.normalMap,
                                             lightRows,
                                             set.colour,
                                             weights,
                                             result.mask,
                                             call.reporter);
        ok = !albedo.empty();
      }
      // The maps are freed inside the time, as the Python result is.
    }
    // Read after the inner block has closed, so that the destructors of the maps have run.
    seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
  }
  if (!ok) call.fail("The normals could not be estimated.");
  return seconds;
}

// Works through numpy, so arrays with any number of leading dimensions are accepted, from a single
// vector (3,) to a map (H, W, 3). The two directions are inverses: (1, 2, 3) from the camera gives
// (-2, 1, 3), and (b, -a, c) of that is (1, 2, 3) again.
py::object swapFrame(const py::handle& vectors, bool fromCamera) {
  py::module_ np = py::module_::import("numpy");
  py::object array = np.attr("asarray")(vectors);
  py::tuple shape = array.attr("shape");
  // The size is tested first because a scalar has an empty shape and no last entry to read.
  if (shape.size() < 1 || shape[shape.size() - 1].cast<py::ssize_t>() != 3)
    valueError("vectors must have 3 as their last dimension.");
  py::object ellipsis = py::module_::import("builtins").attr("Ellipsis");
  // Indexes as array[..., k] does in Python, which takes component k whatever the number of
  // leading dimensions.
  auto component = [&](int k) {
    return array.attr("__getitem__")(py::make_tuple(ellipsis, k));
  };
  py::object a = component(0), b = component(1), c = component(2);
  // Camera (x right, y up, z towards it) -> (row down, column right, z):
  // (-y, x, z); and back: (b, -a, c).
  py::list parts;
  if (fromCamera) {
    parts.append(b.attr("__neg__")());
    parts.append(a);
  } else {
    parts.append(b);
    parts.append(a.attr("__neg__")());
  }
  parts.append(c);
  // Stacking along a new last axis restores the input's shape, in an array of its own; the input
  // is not changed.
  return np.attr("stack")(parts, py::arg("axis") = -1);
}

const char* kModuleDoc = R"(Photometric stereo on NumPy arrays.

The stages of the lumevo program -- lights from a chrome sphere, per-pixel
normals and albedo, height integration, the specular fit, the exports --
run on arrays in memory, by the same code as the program, on every core
(the GIL is released while they work). Nothing is cached on disk.

Photographs (``images``): a sequence of N arrays (H, W) (grey) or (H, W, 3)
(colour), or one (N, H, W) or (N, H, W, 3) array, in light order; dtype
uint8, uint16 or float32/float64 (0..1, stored as 16-bit). Colour is
blue-green-red, as cv2.imread gives it, unless ``rgb=True``. C-contiguous
uint8/uint16 arrays are used in place, without a copy. The grey a normal is
solved from is that of the program: the PNG decoder's grey of an 8-bit
colour photograph, the rounded weighted grey of a 16-bit one (an ImageSet
or Folder from load_set or load_folder brings the grey the program read).

Vector frame: every direction and normal (lights, normals, truth) is in the
program's light-matrix frame: component 0 down the image rows, 1 along the
columns to the right, 2 towards the camera. Image row 0 is the top row.
``from_camera`` and ``to_camera`` convert from and to the camera frame
(x right, y up, z towards the camera).

Errors: wrong shapes, dtypes and method names raise ValueError; files that
cannot be read or written raise OSError; both carry the program's message.
The program's warnings become RuntimeWarning.
)";

}  // namespace

// Runs once, at import. It does not start the pool: modulePool does that on the first call that
// needs it, so importing stays cheap and a process that forks before then has no threads to lose.
PYBIND11_MODULE(lumevo, m) {
  // A missing numbered file is how a set ends; OpenCV's own warning about
  // it is noise.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  // Maps and photographs of a hundred megabytes are given back when freed,
  // as in the program, so that a loop over sets does not grow.
  giveLargeBuffersBack();
  m.doc() = kModuleDoc;
  // The vectors become Python lists. Changing those lists does not change what the calls accept,
  // as lookup reads the C++ tables.
  m.attr("NORMAL_METHODS") = namesOf(kEstimators);
  m.attr("INTEGRATORS") = namesOf(kIntegrators);

  // Behaves as a triple for unpacking and indexing while the remaining values are attributes.
  // __iter__, __len__ and __getitem__ have to agree on the same three items in the same order.
  py::class_<NormalsResult>(m,
                            "Normals",
                            "What normals() gives: normals, albedo, weights "
                            "(unpacks as that triple), mask, lights.")
      .def_readonly("normals",
                    &NormalsResult::normals,
                    "(H, W, 3) float32 unit normals, light-matrix frame; "
                    "(0, 0, 1) outside the mask and where unsolved.")
      .def_readonly("albedo",
                    &NormalsResult::albedo,
                    "(H, W, C) float32 albedo per channel, 0..1 of full "
                    "white, in the photographs' channel order ((H, W) for "
                    "grey).")
      .def_readonly("weights",
                    &NormalsResult::weights,
                    "list of N (H, W) uint8 observation weights of the "
                    "final solve (255 = 1) for 'robust' and 'diffuse'; None "
                    "otherwise.")
      .def_readonly("mask",
                    &NormalsResult::mask,
                    "(H, W) uint8 mask used, 255 inside (pixels whose normal "
                    "was not finite left out); None without a mask.")
      .def_readonly("lights", &NormalsResult::lights)
      .def_readonly("method", &NormalsResult::method)
      .def_readonly("non_finite_pixels", &NormalsResult::nonFinitePixels)
      .def("__iter__",
           [](const NormalsResult& r) {
             return py::iter(py::make_tuple(r.normals, r.albedo, r.weights));
           })
      .def("__len__", [](const NormalsResult&) { return 3; })
      .def("__getitem__", [](const NormalsResult& r, int i) {
        py::tuple t = py::make_tuple(r.normals, r.albedo, r.weights);
        // Negative indices count from the end: -1 becomes 2, and -4 becomes -1 and raises
        // IndexError like 3 does.
        if (i < 0) i += 3;
        if (i < 0 || i >= 3) throw py::index_error();
        // Turned into an object of its own before `t` is destroyed, because t[i] is an accessor
        // that refers to the tuple.
        return py::object(t[i]);
      });

  // The names given here are the ones exportCall asks for through fieldOf, so the two lists must
  // match. light_images and model_images are converted on each access: Python gets a copy of the
  // list, so appending to it has no effect on the solution and a whole new list has to be
  // assigned.
  py::class_<Solution>(m, "Solution", "What solve() gives; export() writes it.")
      .def_readonly("normals", &Solution::normals)
      .def_readonly("albedo", &Solution::albedo)
      .def_readonly("weights", &Solution::weights)
      .def_readonly("discontinuities",
                    &Solution::discontinuities,
                    "(H, W) uint8 map of the breaks the 'bilateral' "
                    "integrator found, or None")
      .def_readonly("heights",
                    &Solution::heights,
                    "(H, W) float32 heights in pixels, towards the camera.")
      .def_readonly("texture",
                    &Solution::texture,
                    "(H, W, C) uint8 per-channel median of the photographs.")
      .def_readonly("mask", &Solution::mask)
      .def_readonly("lights", &Solution::lights)
      .def_readonly("intensities",
                    &Solution::intensities,
                    "(N, 3) red-green-blue brightnesses the photographs were "
                    "divided by, or None")
      .def_readonly("images", &Solution::images)
      .def_readonly("method", &Solution::method)
      .def_readonly("integrator", &Solution::integrator)
      .def_readonly("non_finite_pixels", &Solution::nonFinitePixels)
      .def_readwrite("specular_intensity", &Solution::specularIntensity)
      .def_readwrite("specular_power", &Solution::specularPower)
      .def_readwrite("light_images",
                     &Solution::lightImages,
                     "paths of the chrome photographs, for lights.json")
      .def_readwrite("model_images",
                     &Solution::modelImages,
                     "paths of the object's photographs, for lights.json")
      .def_readonly(
          "rgb", &Solution::rgb, "whether the photographs were red-green-blue");

  // light_scales is converted to a new Python list on each access, so changing that list leaves
  // the result as it was.
  py::class_<SpecularResult>(m, "SpecularFit", "What fit_specular() gives.")
      .def_readonly("solved", &SpecularResult::solved)
      .def_readonly("determined",
                    &SpecularResult::determined,
                    "False when the photographs do not determine the power; "
                    "the program then keeps its render defaults")
      .def_readonly("undetermined",
                    &SpecularResult::undetermined,
                    "why the power is not determined, or ''")
      .def_readonly("intensity", &SpecularResult::intensity)
      .def_readonly("power", &SpecularResult::power)
      .def_readonly("intensity_deviation",
                    &SpecularResult::intensityDeviation,
                    "standard deviation of the intensity (NaN when unknown)")
      .def_readonly("power_deviation", &SpecularResult::powerDeviation)
      .def_readonly("light_scales", &SpecularResult::lightScales)
      .def_readonly("pixels", &SpecularResult::pixels)
      .def_readonly("observations", &SpecularResult::observations)
      .def_readonly("iterations", &SpecularResult::iterations)
      .def_readonly("rms_before",
                    &SpecularResult::rmsBefore,
                    "RMS residual (0..1) at intensity 0.5, power 2")
      .def_readonly("rms_after",
                    &SpecularResult::rmsAfter,
                    "RMS residual (0..1) at the solution");

  py::class_<AngularError>(m, "AngularError", "What angular_error() gives.")
      .def_readonly("degrees",
                    &AngularError::degrees,
                    "(H, W) float32 angle per pixel; NaN outside the mask "
                    "and where either vector is zero or not finite")
      .def_readonly("mean", &AngularError::mean)
      .def_readonly("median", &AngularError::median)
      .def_readonly("p90",
                    &AngularError::p90,
                    "90th percentile (numpy.percentile's linear rule)")
      .def_readonly("pixels", &AngularError::pixels);

  // Registered without a constructor, so Python gets one from load_set() or load_folder() and
  // cannot build its own; photographsOf can therefore rely on its lists having been filled here.
  py::class_<ImageSet>(m, "ImageSet", "Photographs as the program reads them.")
      .def_readonly("images",
                    &ImageSet::images,
                    "list of N (H, W, 3) uint8 blue-green-red photographs")
      .def_readonly(
          "grey", &ImageSet::grey, "list of N (H, W) uint8 grey photographs")
      .def_readonly(
          "mask",
          &ImageSet::mask,
          "(H, W) uint8 mask as its file holds it (non-zero inside), or None")
      .def_readonly("paths", &ImageSet::paths)
      .def_readonly("mask_path", &ImageSet::maskPath);

  // The order of the arguments here must be that of normalsCall's parameters: pybind11 matches
  // names to parameters by position, and a swap of two arguments of the same C++ type, such as
  // mask and intensities, would compile without complaint.
  m.def("normals",
        &normalsCall,
        py::arg("images"),
        py::arg("lights"),
        py::arg("method") = "least-squares",
        py::arg("mask") = py::none(),
        py::arg("intensities") = py::none(),
        py::arg("rgb") = false,
        R"(Per-pixel normals and albedo of photographs under known lights.

images: N photographs (see the module's help); lights: (N, 3) directions
towards each light, light-matrix frame (row down, column right, towards the
camera); method: one of NORMAL_METHODS ('least-squares', 'robust',
'diffuse', as the program's --normals); mask: None (the whole frame) or
(H, W), non-zero on the object; intensities: None, or the brightness of
each light, (N,) or (N, 3) red, green, blue: each photograph is divided by
it, channel by channel, relative to the dimmest, before anything is solved
(as the program's --light-intensities; a copy of the photographs).

Returns a Normals result that unpacks as (normals, albedo, weights):
normals (H, W, 3) float32 unit vectors in the light-matrix frame, (0, 0, 1)
outside the mask; albedo (H, W, C) float32, C the photographs' channels;
weights: N (H, W) uint8 maps of the observations' weights in the final
solve for 'robust' and 'diffuse', else None.)");

  m.def("integrate",
        &integrateCall,
        py::arg("normals"),
        py::arg("mask") = py::none(),
        py::arg("method") = "fft",
        py::arg("breaks") = false,
        R"(Heights (H, W) float32 of a normal map, as the program's stage.

normals: (H, W, 3) float32 in the light-matrix frame; mask: None or (H, W),
non-zero inside; method: one of INTEGRATORS ('fft', 'poisson', 'bilateral',
as --integrator). Heights are in pixels, higher = closer to the camera,
smoothed 3 x 3 as the program smooths them (not across a break); 0 outside
the mask. With breaks=True: (heights, discontinuities), the (H, W) uint8
map of the steps where the bilateral integration lets the heights break
(None for the other integrators).)");

  m.def("solve",
        &solveCall,
        py::arg("images"),
        py::arg("lights"),
        py::arg("mask") = py::none(),
        py::arg("method") = "least-squares",
        py::arg("integrator") = "fft",
        py::arg("intensities") = py::none(),
        py::arg("rgb") = false,
        R"(normals(), integrate() and the median texture in one call; the
Solution is what export() writes.)");

  m.def("lights_from_sphere",
        &lightsFromSphereCall,
        py::arg("images"),
        py::arg("mask"),
        py::arg("precise") = false,
        R"((N, 3) float32 light directions from chrome-sphere photographs.

images: N photographs of the sphere (grey, or colour taken as its grey;
8- or 16-bit); mask: (H, W), non-zero on the sphere. Each row is the unit
direction towards the light, light-matrix frame, from the highlight as the
program finds it; precise: the sub-pixel centroid against the mask's
outline, as --precise-lights.)");

  m.def("fit_specular",
        &fitSpecularCall,
        py::arg("images"),
        py::arg("normals"),
        py::arg("albedo"),
        py::arg("lights"),
        py::arg("mask") = py::none(),
        py::arg("fit_light_scales") = false,
        py::arg("rgb") = false,
        R"(The renderer's specular intensity and power fitted to photographs.

images: N photographs; normals (H, W, 3) float32 and lights (N, 3) in the
light-matrix frame; albedo: None (each sampled pixel starts from its
Lambertian albedo, as the program's --fit-specular) or (H, W[, C]) float32
0..1 to start from; mask: None or (H, W). Returns a SpecularFit with
intensity, power, their standard deviations, light scales and the RMS
residuals before and after.)");

  m.def("angular_error",
        &angularErrorCall,
        py::arg("normals"),
        py::arg("truth"),
        py::arg("mask") = py::none(),
        R"(Per-pixel angle in degrees between two normal maps (H, W, 3), and
its mean, median and 90th percentile over the mask (None: every pixel);
pixels where either vector is zero or not finite are left out.)");

  m.def("load_set",
        &loadSetCall,
        py::arg("root"),
        py::arg("name"),
        py::arg("scale") = 1,
        R"(A numbered set of the data layout, as the program reads it.

root: the data root ('' for the program's: LUMEVO_DATA_ROOT or data/);
name: the set (root/2017-12-04/NAME/NAME.0.png ...); scale: reduce by
1/scale (area interpolation; values below 2 mean 1). Returns an ImageSet:
images (list of (H, W, 3) uint8 blue-green-red), grey (list of (H, W)
uint8), mask ((H, W) uint8 as NAME.mask.png holds it, non-zero inside, or
None).
OSError when no photograph can be read.)");

  // Has to come after the registration of ImageSet, since pybind11 needs the base to be known.
  // Naming the base also gives a Folder the attributes images, grey, mask, paths and mask_path,
  // and lets it be passed as `images` to the solving functions.
  py::class_<Folder, ImageSet>(
      m,
      "Folder",
      "A folder of photographs as the program's --images reads it.")
      .def_readonly("lights",
                    &Folder::lights,
                    "(N, 3) float32 directions of light_directions.txt "
                    "(camera-frame lines, given here in the light-matrix "
                    "frame), or None")
      .def_readonly("intensities",
                    &Folder::intensities,
                    "(N, 3) float32 red-green-blue brightnesses of "
                    "light_intensities.txt, or None")
      .def_readonly("directory", &Folder::directory)
      .def_readonly("lights_path", &Folder::lightsPath)
      .def_readonly("intensities_path", &Folder::intensitiesPath)
      .def_readonly("list_file", &Folder::listFile);

  m.def("load_folder",
        &loadFolderCall,
        py::arg("directory"),
        R"(A folder of photographs, as the program's --images reads it.

The photographs are those named in filenames.txt, or else the folder's PNG
and TIFF files in natural order (001.png, 002.png, ..., 10.png) without the
names containing 'mask'; mask.png is the object's mask; light_directions.txt
(x y z per line, camera frame) and light_intensities.txt (r g b, or one
value, per line), when there, give lights and brightnesses. Returns a
Folder: images (list of (H, W, 3) blue-green-red, uint8 or uint16 as the
files are), grey, mask ((H, W) uint8, 255 inside, or None),
lights ((N, 3) float32, light-matrix frame, or None), intensities ((N, 3)
or None), paths. OSError when the folder, a photograph or a light file
cannot be read.)");

  m.def("export",
        &exportCall,
        py::arg("directory"),
        py::arg("result"),
        R"(Writes the files of the program's --export into directory.

result: a Solution, or any object or dict with normals (H, W, 3), heights
(H, W) and lights (N, 3), and optionally albedo, texture (uint8), mask,
images, specular_intensity, specular_power, light_images, model_images.
Writes normals.exr, normals.png, heights.exr, albedo.exr, albedo.png,
texture.png, lights.json, material.json, mesh.ply and mesh.glb. Returns
True; OSError (naming every file that failed) otherwise.)");

  m.def(
      "from_camera",
      [](const py::handle& v) { return swapFrame(v, true); },
      py::arg("vectors"),
      R"(Vectors (..., 3) in the camera frame (x right, y up, z towards the
camera) in the light-matrix frame: (x, y, z) -> (-y, x, z).)");
  m.def(
      "to_camera",
      [](const py::handle& v) { return swapFrame(v, false); },
      py::arg("vectors"),
      R"(The inverse of from_camera: (a, b, c) -> (b, -a, c).)");

  // Makes the pool if no earlier call has done so, so the number returned is the real size of the
  // pool that later calls use.
  m.def(
      "threads",
      [] { return modulePool().size(); },
      "Threads the stages run on (one per core).");
  m.def("_stage_seconds",
        &stageSecondsCall,
        py::arg("images"),
        py::arg("lights"),
        py::arg("method") = "least-squares",
        "Seconds the C++ steps of normals() take on these photographs in "
        "this process (the baseline of the module's overhead).");
}
