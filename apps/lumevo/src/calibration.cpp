/*
 * The three functions return at once and leave arguments passed by reference unchanged.
 */
#include "calibration.hpp"

void charucoCalibration(cv::Ptr<cv::aruco::CharucoBoard>&, cv::Mat&, cv::Mat&) {}
void loadCharucoImages(std::vector<cv::Mat>&, std::string, std::string) {}
void calibrateCamera(int, int, float, float, int, std::vector<cv::Mat>, cv::Mat&, cv::Mat&) {}
