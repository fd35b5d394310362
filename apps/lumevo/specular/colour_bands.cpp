/*
 * Gives the specular steps one way to pass over the photographs, whether they are held in memory
 * or streamed from a BandedModelSet; which of the two applies is decided by whether set_ is
 * filled.
 */
#include "colour_bands.hpp"

#include "banded_set.hpp"
#include "thread_pool.hpp"

ColourBands ColourBands::held(const std::vector<cv::Mat>& images) {
  ColourBands bands;
  // Copying a cv::Mat shares its pixels, so no photograph is duplicated here.
  bands.images_ = images;
  for (const cv::Mat& image : images) {
    bands.sizes_.push_back(image.size());
    bands.types_.push_back(image.type());
  }
  return bands;
}

ColourBands ColourBands::banded(std::shared_ptr<BandedModelSet> set,
                                ThreadPool& pool) {
  ColourBands bands;
  for (int i = 0; i < set->count(); ++i) {
    bands.sizes_.push_back(set->size(i));
    bands.types_.push_back(set->type(i));
  }
  bands.set_ = std::move(set);
  // Only the pool's address is kept, so the pool must outlive this object; the set is shared.
  bands.pool_ = &pool;
  return bands;
}

bool ColourBands::forEachBand(const Consumer& consume,
                              std::string* failure) const {
  if (!set_) {
    if (!images_.empty()) consume(0, images_.front().rows, images_);
    return true;
  }
  if (set_->count() == 0) return true;
  std::string why;
  // Each pass starts again from the first row, so forEachBand can be called repeatedly.
  if (!set_->rewindColourOnly(&why)) {
    if (failure) *failure = why;
    return false;
  }
  const int rows = BandedModelSet::bandRows(set_->size(0).height);
  const BandedModelSet::BandOutcome outcome = set_->streamBands(
      *pool_,
      rows,
      2,
      [&](int y0,
          int y1,
          const std::vector<cv::Mat>& colour,
          const std::vector<cv::Mat>&) { consume(y0, y1, colour); },
      &why);
  if (outcome == BandedModelSet::BandOutcome::kRead) return true;
  if (failure)
    *failure = why + " could not be decoded past row " +
               std::to_string(set_->rowsRead());
  return false;
}
