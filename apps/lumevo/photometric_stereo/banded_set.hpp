#pragma once

#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

class ThreadPool;

// The model photographs of a set held open instead of decoded: each is read
// a band of rows at a time, every file's band on the run's pool, so that a
// stage that works pixel by pixel holds only the band of every photograph
// rather than the whole set. The rows and their grey are those the whole set
// decoder gives (decodeGreyAndColourFiles at scale 1): colour as
// readImageAtDepth(IMREAD_COLOR) gives it, grey derived from the colour
// where that is the decoder's own grey, decoded in grey otherwise. PNG files
// are read through PngRowReader, TIFF files through TiffRowReader; a file
// whose rows neither reads exactly (an interlaced PNG, a tiled TIFF, another
// format) is decoded whole when the set is opened and served from memory.
class BandedModelSet {
 public:
  ~BandedModelSet();

  // Opens paths[0], paths[1], ... on the pool until the first that cannot
  // be opened: the files before it form the set (which may be empty).
  // Nothing is reported.
  static std::shared_ptr<BandedModelSet> open(
      ThreadPool& pool, const std::vector<std::string>& paths);

  int count() const { return static_cast<int>(files_.size()); }
  // The size and type (CV_8UC3 or CV_16UC3) of photograph i.
  cv::Size size(int i) const;
  int type(int i) const;
  const std::string& path(int i) const;

  // Keeps only the first `count` photographs.
  void truncate(int count);

  // Decodes the next rows.height rows of every photograph: colour[i] and
  // grey[i] are made rows x width of the photograph's colour and grey type.
  // Every photograph must be of one size. False when a file's data breaks
  // off, naming it and why in `failure`.
  enum class BandOutcome { kRead, kFailed, kGreyNotDerivable };
  BandOutcome readBand(ThreadPool& pool,
                       int rows,
                       std::vector<cv::Mat>& colour,
                       std::vector<cv::Mat>& grey,
                       std::string* failure);
  // Rows read so far.
  int rowsRead() const { return next_; }

  // Every band of `rows` rows from the next row on, handed in order to
  // `consume` (y0, y1, and every photograph's colour and grey rows y0..y1)
  // on the calling thread, while each file decodes on the pool up to
  // `ahead` bands beyond the one consumed: a file that decodes faster than
  // another does not wait for it band by band. The outcomes are readBand's.
  using BandConsumer = std::function<void(int y0,
                                          int y1,
                                          const std::vector<cv::Mat>& colour,
                                          const std::vector<cv::Mat>& grey)>;
  BandOutcome streamBands(ThreadPool& pool,
                          int rows,
                          int ahead,
                          const BandConsumer& consume,
                          std::string* failure);

  // Rows per band of the stage's pass over photographs `height` rows tall:
  // with three bands of each photograph in memory (its colour and grey, 4
  // bytes a pixel at 8 bits), under half a byte per pixel of each
  // photograph, while a band stays tall enough to keep every core busy on
  // it.
  static int bandRows(int height);

  // Starts decoding the bands of the stage's pass (bandRows rows each)
  // from the next row on, as streamBands will, on the pool and without
  // waiting: while the steps before the pass run, each file decodes as many
  // bands ahead as fit in about 16 bytes per pixel of one photograph (at
  // least two). streamBands with those rows goes on from there. Nothing is
  // reported; a file that fails is named when its band is asked for.
  void startReadAhead(ThreadPool& pool);

  // Starts again at the first row; with `deriveGrey` false every grey is
  // decoded rather than derived (after kGreyNotDerivable). False when a file
  // cannot be opened again.
  bool rewind(bool deriveGrey, std::string* failure);

  // From the first row on, photograph i's colour rows are multiplied by
  // factors[i] (blue, green, red) as cv::multiply multiplies a whole image,
  // and its grey is that of the multiplied colour (greyOfColour of an 8-bit
  // one, cv::cvtColor's of a 16-bit one), as equaliseLightIntensities makes
  // it of photographs held whole: no grey is decoded. One factor per
  // photograph. False when a file cannot be opened again.
  bool multiplyBy(const std::vector<cv::Scalar>& factors, std::string* failure);
  bool multiplied() const { return !factors_.empty(); }

  // From the first row on, only the colour rows are decoded (the grey lists
  // of a band are left empty), for the passes that read nothing else. False
  // when a file cannot be opened again.
  bool rewindColourOnly(std::string* failure);

 private:
  struct File;
  struct Stream;
  BandedModelSet() = default;
  // Starts the tasks that decode bands of `rows` rows from the next row on,
  // up to `ahead` bands beyond those consumed.
  void startStream(ThreadPool& pool, int rows, int ahead);
  // Lets the decoding tasks of a stream end and waits for them; its bands
  // are dropped.
  void stopStream();
  // Starts the tasks of the stream's lanes that have a band to decode;
  // called with the stream's lock held, they are submitted after it.
  std::vector<int> idleLanes(Stream& stream);
  void decodeLane(Stream& stream, int lane);
  bool readLane(Stream& stream, int lane, int y0, int count, int slot);
  bool openFile(int index, bool deriveGrey, std::string* why);
  // Decodes rows y0..y0 + rows of file i into colour and grey; false when
  // its data breaks off. `derivable` is cleared when file 0's decoded grey
  // is not its derived grey.
  bool readFileRows(
      int i, int y0, int rows, cv::Mat& colour, cv::Mat& grey, bool& derivable);

  std::vector<std::string> paths_;
  std::vector<std::unique_ptr<File>> files_;
  // multiplyBy's factors, one per photograph, or none.
  std::vector<cv::Scalar> factors_;
  bool colourOnly_ = false;
  // Of file 0: whether its grey is checked against the decoder's, and the
  // signature that lets a file's grey be derived.
  std::string signature_;
  bool deriving_ = true;
  int next_ = 0;
  // The bands being decoded ahead, when a stream is running.
  std::unique_ptr<Stream> stream_;
  ThreadPool* streamPool_ = nullptr;
};
