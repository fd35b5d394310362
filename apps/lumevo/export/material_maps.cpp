/*
 * Makes the PNG textures and factors of a glTF material from float maps, and stores the
 * two-channel specular map as an EXR file and reads it back. pbrMaterial runs the surface half and
 * then the shading half, which fill different fields of one GlbMaterial. Each half first collects
 * its images, paired with pointers to the material's byte vectors, and encodes them together at
 * its end, so the material must stay where it is until then. Non-finite input is replaced by a
 * fallback before it reaches a normal, roughness or specular texture.
 */
#include "material_maps.hpp"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <utility>

#include "file_io.hpp"
#include "png_bytes.hpp"
#include "thread_pool.hpp"

namespace exports {

namespace {

// The specular factors are ratios to this reflectance, and it is also the least value the
// per-pixel maximum can take, which keeps that divisor above zero.
constexpr double kDefaultReflectance = 0.04;

// The map's normal in world axes, unit; an unsolved or broken one faces the
// camera, as the mesh's own normals do.
cv::Vec3d worldUnit(const cv::Vec3f& stored) {
  cv::Vec3d v(stored[1], -stored[0], stored[2]);
  const double length = cv::norm(v);
  // One NaN or infinite component makes the whole length non-finite, so this test covers all three
  // as well as the zero vector.
  if (!std::isfinite(length) || length <= 0) return cv::Vec3d(0, 0, 1);
  return v / length;
}

double finiteOr(double value, double fallback) {
  return std::isfinite(value) ? value : fallback;
}

}  // namespace

double roughnessOfPower(double power) {
  // Power 0 gives roughness 1 and power 7.5 gives 16^-0.25 = 0.5; negative powers count as 0, so
  // the result never exceeds 1. A NaN passes through max(), and callers catch it with finiteOr.
  return std::pow(2.0 * std::max(power, 0.0) + 1.0, -0.25);
}

double reflectanceOfLobe(double intensity, double power) {
  // The divisor is at least 1 for any power that is not NaN. Intensity 0.25 with power 12 gives 1
  // / 25 = 0.04, exactly the default reflectance.
  return 4.0 * std::max(intensity, 0.0) / (2.0 * std::max(power, 0.0) + 1.0);
}

namespace {


// Each image side by side, and each of them deflated in blocks on the same
// pool; the bytes are OpenCV's own either way. An image that cannot be
// encoded is left out of the material, as OpenCV's failure always was.
void encodeImages(
    std::vector<std::pair<cv::Mat, std::vector<unsigned char>*>>& images,
    ThreadPool* pool) {
  const int count = static_cast<int>(images.size());
  auto encode = [&](int begin, int end) {
    for (int i = begin; i < end; ++i) {
      if (!encodePng(images[i].first, pool, *images[i].second))
        images[i].second->clear();
    }
  };
  if (pool == nullptr) {
    encode(0, count);
  } else if (count > 0) {
    pool->parallelFor(0, count, encode, count);
  }
}

}  // namespace

void surfaceImages(const cv::Mat& albedo,
                   const cv::Mat& normalMap,
                   const cv::Mat& objectMask,
                   GlbMaterial& material,
                   ThreadPool* pool) {
  auto forRows = [pool](int rows, const std::function<void(int, int)>& body) {
    parallelForOn(pool, rows, body);
  };
  const cv::Size size = normalMap.size();
  // The images and where their PNGs go, encoded together at the end.
  std::vector<std::pair<cv::Mat, std::vector<unsigned char>*>> images;
  if (albedo.type() == CV_32FC3 && !albedo.empty()) {
    cv::Mat base;
    albedo.convertTo(base, CV_8UC3, 255.0);  // saturates to 0..255
    images.emplace_back(base, &material.baseColourPng);
  }
  // A mask of another type or size counts as no mask, and normals are then encoded over the whole
  // image.
  const bool masked = objectMask.type() == CV_8UC1 && objectMask.size() == size;
  if (normalMap.type() == CV_32FC3 && !size.empty()) {
    const int rows = size.height, cols = size.width;
    cv::Mat tangent(size, CV_8UC3);
    forRows(rows, [&](int begin, int end) {
      // Each pixel's unit normal is used by four corners' means; it is
      // computed once for the row and the one above.
      std::vector<cv::Vec3d> hereUnits(cols), upUnits(cols);
      // The row whose units are in hereUnits, or -1 at the start of a task. When it is the row
      // above, a swap replaces recomputing it; a task's first row computes both, reading the row
      // above even if another task owns it. Row 0 serves as its own upper row.
      int unitsOf = -1;
      for (int r = begin; r < end; ++r) {
        const int above = std::max(r - 1, 0);
        const cv::Vec3f* here = normalMap.ptr<cv::Vec3f>(r);
        const cv::Vec3f* up = normalMap.ptr<cv::Vec3f>(above);
        if (unitsOf == above) {
          std::swap(hereUnits, upUnits);
        } else {
          for (int c = 0; c < cols; ++c) upUnits[c] = worldUnit(up[c]);
        }
        for (int c = 0; c < cols; ++c) hereUnits[c] = worldUnit(here[c]);
        unitsOf = r;
        cv::Vec3b* out = tangent.ptr<cv::Vec3b>(r);
        for (int c = 0; c < cols; ++c) {
          const int right = std::min(c + 1, cols - 1);
          cv::Vec3d ts(0, 0, 1);
          if (!masked || objectMask.ptr<uchar>(r)[c] != 0) {
            const cv::Vec3d n = hereUnits[c];
            // The mean takes this pixel and its right, upper and upper-right neighbours, repeating
            // the edge at the border. Neighbours outside the mask still count.
            cv::Vec3d mean = n + hereUnits[right] + upUnits[c] + upUnits[right];
            const double length = cv::norm(mean);
            mean = length > 1e-9 ? mean / length : cv::Vec3d(0, 0, 1);
            // The tangent is the world x axis with its part along the mean removed, so t, b and
            // mean form an orthonormal frame: a mean of (0, 0, 1) gives t = (1, 0, 0) and b = (0,
            // 1, 0). A mean along x leaves nothing of it, hence the cross product below.
            cv::Vec3d t = cv::Vec3d(1, 0, 0) - mean[0] * mean;
            const double tl = cv::norm(t);
            t = tl > 1e-9 ? t / tl : cv::Vec3d(0, 1, 0).cross(mean);
            const cv::Vec3d b = mean.cross(t);
            // The pixel's normal in that frame, its z held at 0 or more so it never points behind
            // the mean surface. The clamp shortens the vector, so it is normalised again; a normal
            // opposite to the mean leaves zero and falls back to flat.
            ts = cv::Vec3d(t.dot(n), b.dot(n), std::max(mean.dot(n), 0.0));
            const double tsl = cv::norm(ts);
            ts = tsl > 1e-9 ? ts / tsl : cv::Vec3d(0, 0, 1);
          }
          // Stored red, green, blue = x, y, z; OpenCV writes blue first.
          for (int k = 0; k < 3; ++k) {
            // Maps -1..1 to 0..255: a flat (0, 0, 1) becomes red 128, green 128, blue 255, as
            // 127.5 rounds up.
            out[c][2 - k] =
                cv::saturate_cast<uchar>(std::round((ts[k] + 1.0) * 127.5));
          }
        }
      }
    });
    images.emplace_back(tangent, &material.normalPng);
  }
  encodeImages(images, pool);
}

void shadingImages(const cv::Size& size,
                   double intensity,
                   double power,
                   const cv::Mat& specularMap,
                   GlbMaterial& material,
                   ThreadPool* pool) {
  auto forRows = [pool](int rows, const std::function<void(int, int)>& body) {
    parallelForOn(pool, rows, body);
  };
  const bool perPixel = specularMap.type() == CV_32FC2 &&
                        specularMap.size() == size && !size.empty();
  std::vector<std::pair<cv::Mat, std::vector<unsigned char>*>> images;
  // Roughness in the green channel of the metallic-roughness texture
  // (metalness 0 in blue), the same everywhere without a per-pixel map;
  // per pixel, the reflectance goes to the specular texture's alpha against
  // the largest of the map.
  cv::Mat roughness(size, CV_8UC3, cv::Scalar(0, 0, 0));
  cv::Mat reflectance;
  if (perPixel) reflectance.create(size, CV_32F);
  // The largest of each row, so that the rows can be taken in any order.
  std::vector<double> rowLargest(std::max(size.height, 0), kDefaultReflectance);
  const uchar everywhere = cv::saturate_cast<uchar>(
      std::round(255.0 * finiteOr(roughnessOfPower(power), 1.0)));
  forRows(size.height, [&](int begin, int end) {
    for (int r = begin; r < end; ++r) {
      cv::Vec3b* g = roughness.ptr<cv::Vec3b>(r);
      if (!perPixel) {
        for (int c = 0; c < size.width; ++c) g[c][1] = everywhere;
        continue;
      }
      const cv::Vec2f* s = specularMap.ptr<cv::Vec2f>(r);
      float* f = reflectance.ptr<float>(r);
      double& largest = rowLargest[r];
      for (int c = 0; c < size.width; ++c) {
        // A non-finite entry takes the uniform value for that component alone.
        const double i = finiteOr(s[c][0], intensity);
        const double p = finiteOr(s[c][1], power);
        g[c][1] = cv::saturate_cast<uchar>(
            std::round(255.0 * finiteOr(roughnessOfPower(p), 1.0)));
        f[c] = static_cast<float>(finiteOr(reflectanceOfLobe(i, p), 0.0));
        largest = std::max(largest, static_cast<double>(f[c]));
      }
    }
  });
  double largest = kDefaultReflectance;
  for (const double row : rowLargest) largest = std::max(largest, row);
  if (!size.empty())
    images.emplace_back(roughness, &material.metallicRoughnessPng);
  // glTF multiplies the texture by this factor, so 1 leaves the stored roughness as it is.
  material.roughnessFactor = 1.0;
  material.specular = true;
  if (!perPixel) {
    const double f0 = finiteOr(reflectanceOfLobe(intensity, power), 0.0);
    // The ratio is split because the specular factor cannot exceed 1: reflectance 0.02 gives
    // factor 0.5 and colour 1, while 0.1 gives factor 1 and colour 2.5. Their product is the ratio
    // either way.
    material.specularFactor = std::min(1.0, f0 / kDefaultReflectance);
    material.specularColourFactor = std::max(1.0, f0 / kDefaultReflectance);
  } else {
    cv::Mat specular(size, CV_8UC4, cv::Scalar(255, 255, 255, 255));
    forRows(size.height, [&](int begin, int end) {
      for (int r = begin; r < end; ++r) {
        const float* f = reflectance.ptr<float>(r);
        cv::Vec4b* out = specular.ptr<cv::Vec4b>(r);
        for (int c = 0; c < size.width; ++c) {
          // Alpha is the share of the largest reflectance, which the colour factor below restores:
          // with a largest of 0.1, a pixel of 0.05 stores 128 and the colour factor is 2.5.
          out[c][3] =
              cv::saturate_cast<uchar>(std::round(255.0 * f[c] / largest));
        }
      }
    });
    images.emplace_back(specular, &material.specularPng);
    material.specularFactor = 1.0;
    material.specularColourFactor = largest / kDefaultReflectance;
  }
  encodeImages(images, pool);
}

GlbMaterial pbrMaterial(const cv::Mat& albedo,
                        const cv::Mat& normalMap,
                        const cv::Mat& objectMask,
                        double intensity,
                        double power,
                        const cv::Mat& specularMap,
                        ThreadPool* pool) {
  GlbMaterial material;
  surfaceImages(albedo, normalMap, objectMask, material, pool);
  // The normal map sets the texture size, so a specular map of another size is passed over for the
  // uniform intensity and power.
  shadingImages(
      normalMap.size(), intensity, power, specularMap, material, pool);
  return material;
}

bool writeSpecularExr(const std::string& path, const cv::Mat& specularMap) {
  if (specularMap.type() != CV_32FC2 || specularMap.empty()) return false;
  const cv::Mat map =
      specularMap.isContinuous() ? specularMap : specularMap.clone();
  return writeFileAtomically(path, [&](const std::string& temporary) {
    try {
      Imf::Header header(map.cols, map.rows);
      header.channels().insert("intensity", Imf::Channel(Imf::FLOAT));
      header.channels().insert("power", Imf::Channel(Imf::FLOAT));
      Imf::OutputFile file(temporary.c_str(), header);
      Imf::FrameBuffer frame;
      // Slice takes a non-const pointer even for output, where the pixels are only read.
      char* base = const_cast<char*>(reinterpret_cast<const char*>(map.data));
      const size_t pixel = sizeof(float) * 2;
      const size_t row = map.step[0];
      frame.insert("intensity", Imf::Slice(Imf::FLOAT, base, pixel, row));
      frame.insert("power",
                   Imf::Slice(Imf::FLOAT, base + sizeof(float), pixel, row));
      file.setFrameBuffer(frame);
      file.writePixels(map.rows);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  });
}

cv::Mat readSpecularExr(const std::string& path) {
  try {
    Imf::InputFile file(path.c_str());
    const Imath::Box2i window = file.header().dataWindow();
    // The data window's corners are inclusive, hence the + 1.
    const int cols = window.max.x - window.min.x + 1;
    const int rows = window.max.y - window.min.y + 1;
    if (cols <= 0 || rows <= 0 ||
        !file.header().channels().findChannel("intensity") ||
        !file.header().channels().findChannel("power")) {
      return cv::Mat();
    }
    cv::Mat map(rows, cols, CV_32FC2, cv::Scalar(0, 0));
    // OpenEXR finds a pixel at base + x * pixel stride + y * row stride in window coordinates, so
    // the base is moved back by the window's origin. With origin (2, 1) and 10 columns that is 2 *
    // 8 + 1 * 80 = 96 bytes, and pixel (2, 1) lands on the first element of map.
    char* base = reinterpret_cast<char*>(map.data) -
                 (static_cast<long>(window.min.x) * 2 * sizeof(float) +
                  static_cast<long>(window.min.y) * map.step[0]);
    Imf::FrameBuffer frame;
    frame.insert("intensity",
                 Imf::Slice(Imf::FLOAT, base, 2 * sizeof(float), map.step[0]));
    frame.insert(
        "power",
        Imf::Slice(
            Imf::FLOAT, base + sizeof(float), 2 * sizeof(float), map.step[0]));
    file.setFrameBuffer(frame);
    file.readPixels(window.min.y, window.max.y);
    return map;
  } catch (const std::exception&) {
    // An unreadable file gives the same empty Mat as one without the two channels, so callers have
    // one case to test.
    return cv::Mat();
  }
}

}  // namespace exports
