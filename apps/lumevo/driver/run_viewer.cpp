/*
 * Checks the light option, sizes the window and sets up a Viewer for either an interactive run or
 * a single screenshot. runViewer and captureViewer build their Viewer from the same
 * viewerSettings, so both start from the same light and photographs. The renderer must already
 * hold its maps and lights, since the settings are read from it.
 */
#include "run_viewer.hpp"

#include "albedo.hpp"
#include "renderer.hpp"
#include "viewer.hpp"

bool checkLightOption(const Options& options,
                      int lightCount,
                      Reporter& reporter) {
  // 0 stands for an option not given. With 12 lights, 1 to 12 pass, while 13 and -1 are refused.
  if (options.light == 0) return true;
  if (options.light >= 1 && options.light <= lightCount) return true;
  reporter.error() << "Error: --light " << options.light
                   << " does not exist; the lights are numbered 1 to "
                   << lightCount << "." << std::endl;
  return false;
}

cv::Size viewerWindowFor(int width, int height) {
  if (!glfwInit()) return cv::Size(width, height);
  // The video mode belongs to GLFW and is gone after glfwTerminate, so the size is worked out
  // first. Without a mode, zeros are passed for the screen.
  const GLFWvidmode* screen = glfwGetVideoMode(glfwGetPrimaryMonitor());
  const glm::ivec2 size =
      viewerWindowSize(width,
                       height,
                       ViewerSettings(),
                       screen != nullptr ? screen->width : 0,
                       screen != nullptr ? screen->height : 0);
  glfwTerminate();
  return cv::Size(size.x, size.y);
}

namespace {

ViewerSettings viewerSettings(OpenGL& renderer,
                              const Options& options,
                              const std::string& objectName,
                              const std::vector<cv::Mat>& colourModelImages,
                              Reporter& reporter) {
  ViewerSettings settings;
  settings.reporter = &reporter;
  settings.objectName = objectName;
  settings.screenshotDirectory = options.exportDirectory;
  // Lights count from 1 in the options and from 0 here: --light 3 gives 2, and no option gives the
  // first light.
  settings.initialLight = options.light > 0 ? options.light - 1 : 0;
  settings.coarseFirstFrame = true;
  // Quietly: the difference view is an extra, and a set whose photographs
  // do not line up with the maps still has every other view.
  bool fit = static_cast<int>(colourModelImages.size()) ==
             renderer.lightDirections().rows;
  // 16-bit photographs are compared with the 8-bit picture at 8 bits.
  std::vector<cv::Mat> shown = colourModelImages;
  // The copied Mats share pixels with the caller's, but a conversion to another depth allocates
  // anew, so the 16-bit originals stay intact. 65535 / 257 gives 255.
  for (cv::Mat& image : shown) {
    if (image.type() == CV_16UC3) image.convertTo(image, CV_8U, 1.0 / 257.0);
  }
  for (const cv::Mat& image : shown) {
    fit = fit && image.type() == CV_8UC3 &&
          image.size() == renderer.textureImage().size();
  }
  if (fit) renderer.setPhotographs(shown);
  // The renderer holds the maps as they were handed to it, in the
  // photographs' orientation.
  const cv::Mat lights = renderer.lightDirections();
  const cv::Mat normals = renderer.normalMap();
  // The maps and photographs are captured as Mat headers that keep their pixels alive until the
  // albedo is wanted. The reporter is captured by reference and must outlive the viewer. The
  // photographs are the unconverted ones, at full depth.
  settings.albedo = [lights, normals, colourModelImages, &reporter]() {
    return computeAlbedo(
        normals, lights, colourModelImages, {}, cv::Mat(), reporter);
  };
  return settings;
}

}  // namespace

void runViewer(OpenGL& renderer,
               const Options& options,
               const std::string& objectName,
               const std::vector<cv::Mat>& colourModelImages,
               double specularIntensity,
               double specularPower,
               Reporter& reporter) {
  Viewer viewer(
      renderer,
      viewerSettings(
          renderer, options, objectName, colourModelImages, reporter));
  viewer.run(specularIntensity, specularPower);
}

bool captureViewer(OpenGL& renderer,
                   const Options& options,
                   const std::string& objectName,
                   const std::vector<cv::Mat>& colourModelImages,
                   double specularIntensity,
                   double specularPower,
                   std::string* why,
                   Reporter& reporter) {
  Viewer viewer(
      renderer,
      viewerSettings(
          renderer, options, objectName, colourModelImages, reporter));
  return viewer.capture(
      options.screenshotFile, specularIntensity, specularPower, why);
}
