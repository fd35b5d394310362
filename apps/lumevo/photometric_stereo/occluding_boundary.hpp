#pragma once

#include <opencv2/core.hpp>

class ThreadPool;

// Normals near an occluding contour, mended before integration.
//
// Where a smooth surface turns away from the camera, its normal at the
// silhouette is perpendicular to the view and to the contour: (outward
// contour normal, 0) in the image plane. The photographs say least there:
// the rim is lit by few lights, grazing, often shadowed, and estimated
// normals come out too frontal. On a sphere the outer tenth of the radius
// holds almost half the depth, so those few pixels cost the true-scale
// integrators a large part of the object's height.
//
// Near each stretch of the mask's border that is an occluding contour, the
// surface's cross-section is taken to be locally circular: a pixel at
// distance d inside the contour leans (sine of its angle to the view)
// 1 - d / rho, facing down the slope of the mask smoothed over the band.
// The radius rho is read from the estimated normals in a ring a little way
// inside, where they are still trusted, and averaged along the contour. In
// the band's outer half a normal's lean is raised to this continuation's,
// fading out across the ring. The photographs' failure here is a normal too
// frontal, not one turned about the view, so a normal keeps its own
// direction in the image and is never made more frontal; a pixel without a
// usable normal (none solved, cleared to face the camera, facing inward)
// takes the continuation's.
//
// A stretch of border counts as an occluding contour only where the
// estimated normals in the ring already lean outward and steeply: a mask
// cut across a flat or frontal surface (a base standing on a support, a part
// the mask leaves out) leaves its normals as they are, since rho found there
// would be meaningless; so does the edge of the frame.
struct OcclusionSettings {
  // Width of the band, as a fraction of the frame's larger side (12.8 px at
  // 512 wide); the ring rho is read from lies between half the band and the
  // band.
  double band = 0.025;
  // The ring's normals must lean at least this far from the view (sine of
  // the polar angle) and point outward within acos(outwardCosine) of the
  // contour's normal for their stretch of contour to count as occluding.
  double minimumLean = 0.5;
  double outwardCosine = 0.7;
};

// normalMap: CV_32FC3 unit normals in the stage's frame (row down, column
// right, z towards the camera); mask: CV_8U of its size, non-zero inside
// (empty: nothing is changed, as the whole frame has no contour). Returns a
// new map; the caller's is left alone. Pixels outside the mask are copied.
// With a pool the rows are shared among its threads; the map is the same.
cv::Mat occludingBoundaryNormals(
    const cv::Mat& normalMap,
    const cv::Mat& mask,
    const OcclusionSettings& settings = OcclusionSettings(),
    ThreadPool* pool = nullptr);
