#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "mesh_files.hpp"

class ThreadPool;

// The physically based material of mesh.glb, converted from lumevo's own
// shading (a Lambertian albedo plus a white Phong lobe I max(0, e . r)^P).
//
// The lobe is matched to a GGX microfacet lobe of the same width and peak:
// a Phong power P is close to a Blinn-Phong power 4P (the angle between the
// mirror direction and the viewer is twice that between the normal and the
// half vector), whose Beckmann slope is alpha^2 = 2 / (4P + 2); glTF's
// roughness is sqrt(alpha), so
//
//   roughness = (2P + 1)^(-1/4)            (P = 2: 0.67, 16: 0.42, 128: 0.25)
//
// The peak of a GGX lobe seen head-on is F0 / (4 pi alpha^2) times the
// irradiance, the diffuse term albedo / pi times it; lumevo's values are
// those radiances times pi over the irradiance, so the lobe's peak I asks for
//
//   F0 = 4 I alpha^2 = 4 I / (2P + 1)      (0.5 / 2: 0.4, 0.3 / 16: 0.036)
//
// which KHR_materials_specular carries as specularFactor x
// specularColorFactor x 0.04 (the F0 of its default index of refraction,
// 1.5): the factor takes F0 up to 0.04, the grey colour factor the rest.
namespace exports {

double roughnessOfPower(double power);
double reflectanceOfLobe(double intensity, double power);

// The material's images and factors for writeMeshGlb.
//   albedo: CV_32FC3 blue-green-red, 0..1 of full white (clipped).
//   normalMap: CV_32FC3, light-matrix frame.
//   specularMap: empty, or CV_32FC2 (intensity, power) per pixel.
// The normal texture is the map's normal in the tangent frame of the mesh's
// interpolated normal (the mean of the pixel's four corners' normals, with
// the tangent along the image's x axis), so that a renderer that
// interpolates the mesh's normals and applies the texture gets each pixel's
// own normal back. With a pool, its rows and the encoding of its images run
// on the pool's threads (from a task of it too); the material is the same.
GlbMaterial pbrMaterial(const cv::Mat& albedo,
                        const cv::Mat& normalMap,
                        const cv::Mat& objectMask,
                        double intensity,
                        double power,
                        const cv::Mat& specularMap = cv::Mat(),
                        ThreadPool* pool = nullptr);

// pbrMaterial in two parts, for callers that have the maps at different
// times: the images of the surface (the base colour and the normal texture)
// and those of the shading (roughness and specular, with the factors).
void surfaceImages(const cv::Mat& albedo,
                   const cv::Mat& normalMap,
                   const cv::Mat& objectMask,
                   GlbMaterial& material,
                   ThreadPool* pool = nullptr);
void shadingImages(const cv::Size& size,
                   double intensity,
                   double power,
                   const cv::Mat& specularMap,
                   GlbMaterial& material,
                   ThreadPool* pool = nullptr);

// Writes a CV_32FC2 map as a 32-bit float OpenEXR file with the channels
// "intensity" and "power", row 0 at the top, atomically; false when it cannot.
bool writeSpecularExr(const std::string& path, const cv::Mat& specularMap);

// Reads such a file back (CV_32FC2); empty when it cannot.
cv::Mat readSpecularExr(const std::string& path);

}  // namespace exports
