// Simplifying the mesh of a 4000 x 3000 map to 0.1, 0.5 and 2 pixels of
// height error and writing it as PLY, beside writing the full mesh's PLY,
// in the same run. The counters give what the simplification kept and the
// height error measured on the pixel grid.
//
//   lumevo-bench --benchmark_filter=MeshSimplify --benchmark_min_time=0.1
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <opencv2/core.hpp>
#include <string>

#include "mesh_files.hpp"
#include "mesh_simplify.hpp"
#include "thread_pool.hpp"

namespace {

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

// A sphere on a gently waved floor inside a disc mask: steep rims, curved
// and nearly flat parts, as a photographed object has them.
struct Relief {
  cv::Mat heights, normals, texture, mask;
  std::string directory;
};

const Relief& relief() {
  static const Relief* made = [] {
    auto* m = new Relief;
    m->heights.create(kHeight, kWidth, CV_32F);
    m->normals.create(kHeight, kWidth, CV_32FC3);
    m->texture.create(kHeight, kWidth, CV_8UC3);
    m->mask = cv::Mat::zeros(kHeight, kWidth, CV_8U);
    const double cx = kWidth / 2.0, cy = kHeight / 2.0, radius = 1000.0;
    for (int r = 0; r < kHeight; ++r) {
      for (int c = 0; c < kWidth; ++c) {
        const double dx = c - cx, dy = r - cy, d2 = dx * dx + dy * dy;
        double h = 8.0 * std::sin(c / 150.0) * std::cos(r / 190.0);
        double gx = 8.0 / 150.0 * std::cos(c / 150.0) * std::cos(r / 190.0);
        double gy = -8.0 / 190.0 * std::sin(c / 150.0) * std::sin(r / 190.0);
        if (d2 < radius * radius * 0.98) {
          const double s = std::sqrt(radius * radius - d2);
          h += s;
          gx -= dx / s;
          gy -= dy / s;
        }
        m->heights.at<float>(r, c) = static_cast<float>(h);
        m->normals.at<cv::Vec3f>(r, c) = cv::normalize(
            cv::Vec3f(static_cast<float>(-gy), static_cast<float>(-gx), 1.0f));
        m->texture.at<cv::Vec3b>(r, c) = cv::Vec3b(
            static_cast<uchar>(r / 12), static_cast<uchar>(c / 16), 96);
        m->mask.at<std::uint8_t>(r, c) = d2 < 1400.0 * 1400.0 ? 255 : 0;
      }
    }
    m->directory =
        (std::filesystem::temp_directory_path() / "lumevo-simplify-bench")
            .string();
    std::filesystem::create_directories(m->directory);
    return m;
  }();
  return *made;
}

ThreadPool& pool() {
  static ThreadPool threads;
  return threads;
}

// Argument: the bound in tenths of a pixel.
void BM_MeshSimplify(benchmark::State& state) {
  const Relief& in = relief();
  const double bound = state.range(0) / 10.0;
  const std::string path = in.directory + "/simplified.ply";
  grid_mesh::SimplifiedRelief mesh;
  for (auto _ : state) {
    std::string why;
    if (!grid_mesh::simplifyRelief(in.heights,
                                   in.normals,
                                   in.mask,
                                   cv::Mat(),
                                   bound,
                                   mesh,
                                   &why,
                                   &pool()) ||
        !writeMeshPly(path,
                      in.heights,
                      in.normals,
                      in.texture,
                      in.mask,
                      nullptr,
                      &why,
                      cv::Mat(),
                      &mesh)) {
      state.SkipWithError(why.c_str());
      break;
    }
  }
  state.counters["triangles"] = static_cast<double>(mesh.triangles.size() / 3);
  state.counters["full"] = static_cast<double>(mesh.full.triangles);
  state.counters["maxErrPx"] = mesh.maxError;
  state.counters["rmsErrPx"] = mesh.rmsError;
  state.counters["fullParts"] = mesh.fullResolutionParts;
  std::error_code ignored;
  state.counters["MB"] =
      static_cast<double>(std::filesystem::file_size(path, ignored)) / 1e6;
  std::remove(path.c_str());
}

// Writing the full mesh, the cost --mesh-error is weighed against.
void BM_MeshSimplifyBaseline(benchmark::State& state) {
  const Relief& in = relief();
  const std::string path = in.directory + "/full.ply";
  for (auto _ : state) {
    if (!writeMeshPly(path, in.heights, in.normals, in.texture, in.mask)) {
      state.SkipWithError("the full mesh could not be written");
      break;
    }
  }
  std::error_code ignored;
  state.counters["MB"] =
      static_cast<double>(std::filesystem::file_size(path, ignored)) / 1e6;
  std::remove(path.c_str());
}

#define LUMEVO_SIMPLIFY_PAIR(tenths)  \
  BENCHMARK(BM_MeshSimplify)          \
      ->Arg(tenths)                   \
      ->Unit(benchmark::kMillisecond) \
      ->UseRealTime();                \
  BENCHMARK(BM_MeshSimplifyBaseline)  \
      ->Arg(tenths)                   \
      ->Unit(benchmark::kMillisecond) \
      ->UseRealTime()

LUMEVO_SIMPLIFY_PAIR(1);
LUMEVO_SIMPLIFY_PAIR(5);
LUMEVO_SIMPLIFY_PAIR(20);

}  // namespace
