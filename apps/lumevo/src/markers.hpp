#pragma once

#include <opencv2/aruco/charuco.hpp>
#include <opencv2/core.hpp>
