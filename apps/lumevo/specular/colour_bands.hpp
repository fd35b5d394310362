#pragma once

#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

class BandedModelSet;
class ThreadPool;

// The colour model photographs as the specular steps read them: held whole,
// or read again from their files a band of rows at a time. The steps take
// only a few pixels of each photograph (the fit) or work pixel by pixel
// (the maps), so a pass over the bands gives what the whole photographs
// give, while only a band of each is held.
class ColourBands {
 public:
  using Consumer =
      std::function<void(int y0, int y1, const std::vector<cv::Mat>& colour)>;

  // The photographs as they are held: one band of every row.
  static ColourBands held(const std::vector<cv::Mat>& images);
  // The photographs of a set held open, read from the first row on (their
  // colour only, as the set divides it), on the pool.
  static ColourBands banded(std::shared_ptr<BandedModelSet> set,
                            ThreadPool& pool);

  int count() const { return static_cast<int>(sizes_.size()); }
  cv::Size size(int i) const { return sizes_[i]; }
  int type(int i) const { return types_[i]; }

  // Hands every band to `consume` in order from the top: rows y0..y1 of
  // every photograph (colour[i] has y1 - y0 rows). False, naming the
  // photograph that could not be read and the row in `failure`, when a
  // file's data breaks off; the bands before it have been handed on.
  bool forEachBand(const Consumer& consume, std::string* failure) const;

 private:
  std::vector<cv::Size> sizes_;
  std::vector<int> types_;
  std::vector<cv::Mat> images_;
  std::shared_ptr<BandedModelSet> set_;
  ThreadPool* pool_ = nullptr;
};
