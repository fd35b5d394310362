// Writes the seed corpora of the parser fuzzers into <directory>/objloader,
// <directory>/bmp, <directory>/dds, <directory>/image_header,
// <directory>/tiff_rows and one folder
// for each cache reader: small valid files of each kind, built by the same
// code as the loader tests' fixtures, and a few near misses.

#include <sys/stat.h>
#include <tiffio.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "texture_files.hpp"

namespace {

using namespace texture_files;

// Copies the characters without a terminating zero, so a seed holds exactly the bytes of its text.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Stops at the first failure and leaves the files already written in place.
bool writeAll(const std::string& directory,
              const std::vector<std::pair<std::string, Bytes>>& files) {
  // An existing folder is accepted, so the program can run again over its earlier output. mkdir
  // creates just the last part of the path, which is why main makes the root first.
  if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) return false;
  for (const auto& file : files) {
    if (!writeFile(directory + "/" + file.first, file.second)) return false;
  }
  return true;
}

// Small TIFF photographs in the layouts the band reader takes, written
// through libtiff: 8 x 6 pixels of bits, samples, compression, predictor,
// rows per strip and planar configuration.
struct TiffSeed {
  // The table below fills these fields by position, so changing their order here means changing
  // every row there.
  const char* name;
  int bits, samples;
  uint16_t compression, predictor;
  uint32_t rowsPerStrip;
  uint16_t planar;
};

bool writeTiffSeeds(const std::string& directory) {
  if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) return false;
  // The strip heights are chosen against 6 rows: 2 and 3 divide them evenly, 4 leaves a last strip
  // of 2 rows, 5 leaves one of a single row, 6 makes one strip of the whole image and 1 gives
  // every row its own. A planar value of 1 keeps the samples of a pixel together, and a predictor
  // of 1 means none.
  const TiffSeed seeds[] = {
      {"rgb8-lzw.tif", 8, 3, COMPRESSION_LZW, PREDICTOR_HORIZONTAL, 2, 1},
      {"rgb16-deflate.tif", 16, 3, COMPRESSION_ADOBE_DEFLATE, 2, 3, 1},
      {"grey8-packbits.tif", 8, 1, COMPRESSION_PACKBITS, 1, 4, 1},
      {"grey16.tif", 16, 1, COMPRESSION_NONE, 1, 6, 1},
      {"rgba8.tif", 8, 4, COMPRESSION_NONE, 1, 1, 1},
      {"rgba16-lzw.tif", 16, 4, COMPRESSION_LZW, 1, 5, 1},
      {"planes8-lzw.tif", 8, 3, COMPRESSION_LZW, 1, 3, PLANARCONFIG_SEPARATE},
  };
  constexpr uint32_t kWidth = 8, kHeight = 6;
  for (const TiffSeed& seed : seeds) {
    const std::string path = directory + "/" + seed.name;
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (tiff == nullptr) return false;
    // The layout tags have to be in place before the first scanline, because libtiff derives the
    // row and strip sizes from them.
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, seed.bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, seed.samples);
    TIFFSetField(tiff,
                 TIFFTAG_PHOTOMETRIC,
                 seed.samples == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, seed.planar);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, seed.compression);
    // The predictor tag belongs to codecs such as LZW and Deflate and is known to libtiff only
    // once the compression is set, hence its place after that tag. PackBits and uncompressed files
    // do not have it, so for a value of 1 it is left out.
    if (seed.predictor != 1)
      TIFFSetField(tiff, TIFFTAG_PREDICTOR, seed.predictor);
    // RGB accounts for three samples, so the fourth has to be declared as an extra one, here alpha
    // that is not multiplied into the colours.
    if (seed.samples == 4) {
      const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
      TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, seed.rowsPerStrip);
    const bool separate = seed.planar == PLANARCONFIG_SEPARATE;
    // With separate planes a scanline carries one sample per pixel, otherwise all of them.
    const int perRow = separate ? 1 : seed.samples;
    // The size is in bytes: 8 pixels of three 16-bit samples need 8 x 3 x 2 = 48, while one 8-bit
    // plane needs 8.
    std::vector<uint8_t> row(kWidth * perRow * (seed.bits / 8));
    bool sound = true;
    // Each plane is written from top to bottom before the next begins, since compressed strips
    // have to be filled in row order. Interleaved images make a single pass with plane 0.
    for (int plane = 0; plane < (separate ? seed.samples : 1); ++plane) {
      for (uint32_t y = 0; y < kHeight; ++y) {
        // A fixed pattern that varies along the row, down the image and between planes, kept to
        // the low 8 bits: byte 63 of row 5 in plane 0 gives 2331 + 55 = 2386, stored as 82. In
        // 16-bit images it fills the two bytes of a sample separately.
        for (std::size_t i = 0; i < row.size(); ++i)
          row[i] = static_cast<uint8_t>(i * 37 + y * 11 + plane * 5);
        // After one failure the && skips the remaining writes but lets the loops finish, so the
        // handle is still closed below.
        sound = sound && TIFFWriteScanline(tiff, row.data(), y, plane) == 1;
      }
    }
    // Closing writes out the last strip and the directory and frees the handle, so it comes before
    // the return on failure.
    TIFFClose(tiff);
    if (!sound) return false;
  }
  return true;
}

// Sets the size alone and leaves the other options at their defaults, so a near miss can be made
// by changing single fields afterwards.
BMPOptions bmp(int32_t width, int32_t height) {
  BMPOptions options;
  options.width = width;
  options.height = height;
  return options;
}

// The three numbers after the code share a type, so the compiler will not notice if they are
// swapped: width, height, then number of levels.
DDSOptions dds(uint32_t fourCC,
               uint32_t width,
               uint32_t height,
               uint32_t mipMapCount) {
  DDSOptions options;
  options.fourCC = fourCC;
  options.width = width;
  options.height = height;
  options.mipMapCount = mipMapCount;
  return options;
}

}  // namespace

// Returns 2 for a wrong command line, 1 when a folder or file cannot be written and 0 when all
// seeds are in place.
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  // The parent of the given directory must already exist, as no missing parents are created.
  if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "cannot create %s\n", root.c_str());
    return 1;
  }

  // OBJ indices count from 1, so the face in badindex.obj names vertices 0, -1 and 2 where only
  // vertex 1 exists. In forward.obj the face comes before the vertices it uses. The two normals of
  // shared.obj are equal as numbers but differ in the sign bit of a zero, and its last triangle
  // repeats one corner three times.
  const std::vector<std::pair<std::string, Bytes>> objs = {
      {"triangle.obj",
       text("# triangle\no tri\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt "
            "0 1\nvn 0 0 1\n"
            "usemtl m\ns off\nf 1/1/1 2/2/1 3/3/1\n")},
      {"quad.obj",
       text("v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0 0 0\nvn 0 0 1\n"
            "f 1/1/1 2/1/1 3/1/1 4/1/1\nf 4/1/1 3/1/1 1/1/1\n")},
      {"forward.obj",
       text("f 2/1/1 1/1/1 2/1/1\nv 1 1 1\nv 2 2 2\nvt 0.5 0.5\nvn 1 0 0\n")},
      {"shared.obj",
       text("v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nvt 0 0\nvt 1 1\nvn 0 0 1\nvn "
            "-0 0 1\n"
            "f 1/1/1 2/1/1 3/2/1\nf 3/2/1 2/1/1 4/1/2\nf 1/1/1 1/1/1 1/1/1\n")},
      {"noslash.obj", text("v 0 0 0\nf 1//1 1//1 1//1\n")},
      {"badindex.obj",
       text("v 0 0 0\nvt 0 0\nvn 0 0 1\nf 0/1/1 -1/1/1 2/1/1\n")},
  };

  BMPOptions offset = bmp(3, 2);
  // Larger than the 54 bytes of header that parseBMP reads.
  offset.dataOffsetField = 138;
  BMPOptions zeroOffset = bmp(5, 3);
  zeroOffset.dataOffsetField = 0;
  // Agrees with the picture: 5 pixels take 15 bytes, padded to 16, and 3 such rows make 48.
  zeroOffset.imageSizeField = 48;
  BMPOptions truncated = bmp(4, 4);
  // A 4 x 4 picture needs 4 rows of 12 bytes, 48 in all, so 20 does not even cover two rows.
  truncated.pixelBytes = 20;
  const std::vector<std::pair<std::string, Bytes>> bmps = {
      {"padded.bmp", makeBMP(bmp(5, 3))},
      {"square.bmp", makeBMP(bmp(4, 4))},
      {"offset.bmp", makeBMP(offset)},
      {"zero-offset.bmp", makeBMP(zeroOffset)},
      {"truncated.bmp", makeBMP(truncated)},
  };

  DDSOptions nonSquare = dds(kFourCCDXT1, 8, 2, 6);
  // The 8 x 2 level takes two blocks of 8 bytes and each of the five smaller ones at most one, so
  // 16 + 5 x 8 = 56, exactly twice 28. Twice the 16 bytes of the first level would be 32, too few
  // for the chain down to 1 x 1.
  nonSquare.linearSize = 28;
  DDSOptions shortData = dds(kFourCCDXT3, 8, 8, 2);
  // The 8 x 8 level alone takes 4 blocks of 16 bytes, 64 in all, so 40 ends inside it.
  shortData.dataBytes = 40;
  // The three chains go all the way to 1 x 1: 16 x 8 halves to 8 x 4, 4 x 2, 2 x 1 and 1 x 1,
  // which makes 5 levels.
  const std::vector<std::pair<std::string, Bytes>> ddss = {
      {"dxt1-chain.dds", makeDDS(dds(kFourCCDXT1, 16, 8, 5))},
      {"dxt3-chain.dds", makeDDS(dds(kFourCCDXT3, 8, 8, 4))},
      {"dxt5-chain.dds", makeDDS(dds(kFourCCDXT5, 4, 16, 5))},
      {"dxt1-nonsquare.dds", makeDDS(nonSquare)},
      {"dxt5-single.dds", makeDDS(dds(kFourCCDXT5, 4, 4, 1))},
      {"no-levels.dds", makeDDS(dds(kFourCCDXT1, 8, 8, 0))},
      {"short-data.dds", makeDDS(shortData)},
  };

  // Documents as cv::FileStorage writes them in plain text, and the deep
  // nesting that would overflow its parser's stack.
  const std::string matrixHead =
      "%YAML:1.0\n---\nnormals: !!opencv-matrix\n   rows: 2\n   cols: 2\n"
      "   dt: \"3f\"\n   data: [ ";
  // The shared head announces 2 x 2 elements of three floats and leaves the list open for each
  // seed to finish. The first supplies all 12 numbers, the second just 3.
  const std::vector<std::pair<std::string, Bytes>> normalCaches = {
      {"plain.yml",
       text(matrixHead +
            "0., 0., 1., 0., 0., 1., 0., 0., 1., 0.6, 0., 0.8 ]\n")},
      {"short.yml", text(matrixHead + "0., 0., 1. ]\n")},
      {"deep.yml", text("%YAML:1.0\nnormals: " + std::string(200, '[') + "\n")},
  };
  // These are YAML texts despite their names; the calibration fuzzer gives its input file the same
  // extension. The first has the 3 x 3 matrix and 5 coefficients that the fuzzer expects of an
  // accepted pair.
  const std::vector<std::pair<std::string, Bytes>> calibrations = {
      {"camera.png",
       text("%YAML:1.0\n---\ncameraMatrix: !!opencv-matrix\n   rows: 3\n"
            "   cols: 3\n   dt: d\n   data: [ 1000., 0., 320., 0., 1000., "
            "240., 0., 0., 1. ]\ndistortionCoefficients: !!opencv-matrix\n"
            "   rows: 1\n   cols: 5\n   dt: d\n   data: [ -0.1, 0.01, 0., "
            "0., 0. ]\n")},
      {"deep.png",
       text("%YAML:1.0\ncameraMatrix: " + std::string(100, '-') + "1\n")},
  };

  // The starts of images of each format the header probe reads.
  const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0,
                     0,    13,  'I', 'H', 'D',  'R',  0,    0,    1, 0,
                     0,    0,   0,   200, 16,   2,    0,    0,    0};
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0,    4, 'J', 'F',
                      0xFF, 0xFF, 0xC0, 0,    11,   8, 1,   0x2C,
                      2,    0x58, 1,    1,    0x11, 0};
  const Bytes tiff = {'I', 'I', 42, 0, 8,  0,  0, 0, 2, 0, 0, 1, 4,
                      0,   1,   0,  0, 0,  64, 0, 0, 0, 1, 1, 3, 0,
                      1,   0,   0,  0, 48, 0,  0, 0, 0, 0, 0, 0};
  const Bytes bigTiff = {'M', 'M', 0, 43, 0, 8, 0, 0, 0, 0, 0, 0, 0,  0, 0,
                         16,  0,   0, 0,  0, 0, 0, 0, 1, 1, 0, 0, 16, 0, 0,
                         0,   0,   0, 0,  0, 1, 0, 0, 0, 0, 0, 0, 0,  9};
  const Bytes webp = {'R',  'I',  'F',  'F',  0x20, 0,   0,    0, 'W', 'E',
                      'B',  'P',  'V',  'P',  '8',  'L', 0x10, 0, 0,   0,
                      0x2f, 0x3f, 0x40, 0x10, 0,    0,   0,    0, 0,   0};
  // The BMP and DDS entries come from the same builders as the parser seeds. The PGM text places a
  // comment line between the signature and the size.
  const std::vector<std::pair<std::string, Bytes>> imageHeaders = {
      {"start.png", png},
      {"start.jpg", jpeg},
      {"start.tif", tiff},
      {"big.tif", bigTiff},
      {"start.bmp", makeBMP(bmp(5, 3))},
      {"start.dds", makeDDS(dds(kFourCCDXT1, 16, 8, 5))},
      {"start.pgm", text("P5\n# comment\n640 480\n255\n")},
      {"start.webp", webp},
  };

  // A fit of three lights as the cache writer gives it, under the digest
  // the fuzzer asks for, and a nesting that would overflow the parser.
  const std::string fit =
      "%YAML:1.0\n---\nformat: 1\ninputs: \"0123456789abcdef\"\nrecord:\n"
      "   lights: 3\n   width: 64\n   height: 48\n   fitLightScales: 1\n"
      "   samplePixels: 4096\n   seed: 1\n"
      "   shadowThreshold: 2.9999999999999999e-02\n"
      "   lossScale: 5.0000000000000003e-02\n"
      "intensity: 3.125e-01\npower: 4.75e+01\n"
      "intensityDeviation: 2.0e-03\npowerDeviation: .Nan\n"
      "lightScales: [ 9.5e-01, 1.05, 1. ]\npixels: 321\n"
      "observations: 2345\niterations: 7\nrmsBefore: 1.25e-01\n"
      "rmsAfter: 1.25e-02\n";
  // The first document lists three light scales to agree with its count of lights, and has a NaN
  // for one deviation.
  const std::vector<std::pair<std::string, Bytes>> specularCaches = {
      {"fit.yml", text(fit)},
      {"deep.yml",
       text("%YAML:1.0\n---\nlightScales: " + std::string(300, '[') + "\n")},
  };

  // The light files of a benchmark folder, the course data and an export.
  const std::vector<std::pair<std::string, Bytes>> lightFiles = {
      {"directions.txt", text("0.1 0.2 0.97\n-0.3, 0.1, 0.9\n0 0 1\n")},
      {"counted.txt", text("2\n# x y z\n0.4 0.48 0.78\n\n0.1 0.16 0.98\n")},
      {"intensities.txt", text("1.2 1.1 0.9\n0.8\n")},
      {"lights.json",
       text("{\n  \"frame\": \"x\",\n  \"lights\": [\n    {\"index\": 0, "
            "\"direction\": [0.1, 0.2, 0.974679434], \"world\": [0.2, -0.1, "
            "0.974679434], \"image\": \"/a/b.0.png\", \"intensity\": "
            "[1, 0.5, null]}\n  ]\n}\n")},
  };
  // The || chain stops at the first folder that fails, so those after it are not written. The TIFF
  // seeds have their own function because libtiff writes to the path itself and does not hand back
  // bytes for writeAll.
  if (!writeAll(root + "/light_files", lightFiles) ||
      !writeAll(root + "/objloader", objs) || !writeAll(root + "/bmp", bmps) ||
      !writeAll(root + "/dds", ddss) ||
      !writeAll(root + "/normal_cache", normalCaches) ||
      !writeAll(root + "/calibration", calibrations) ||
      !writeAll(root + "/image_header", imageHeaders) ||
      !writeAll(root + "/specular_cache", specularCaches) ||
      !writeTiffSeeds(root + "/tiff_rows")) {
    fprintf(stderr, "cannot write the seeds below %s\n", root.c_str());
    return 1;
  }
  return 0;
}
