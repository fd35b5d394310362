#pragma once

#include <cstddef>
#include <vector>

#include "file_sink.hpp"
#include "relief_walk.hpp"

class ThreadPool;

namespace exports {

// The full grid's records streamed into a sink band by band of rows, made
// on the pool and put in the rows' order, so that the file holds the bytes
// of the serial walk. The walk must have been counted with countRows.
//
// makeEmitter() gives each band an emitter of its own (it may remember the
// row it reads); emitter(at, x, y) writes corner (x, y)'s `bytes` bytes at
// `at` and returns the byte after them.
template <typename MakeEmitter>
void putVertexBands(FileSink& sink,
                    const grid_mesh::ReliefWalk& grid,
                    ThreadPool* pool,
                    std::size_t bytes,
                    MakeEmitter makeEmitter) {
  const std::size_t rowBytes = bytes * (std::size_t(grid.cols()) + 1);
  grid_mesh::inOrderedBands(
      pool,
      grid.rows() + 1,
      grid_mesh::bandRowsFor(rowBytes),
      [&](int y0, int y1, std::vector<char>& out) {
        out.resize(bytes * static_cast<std::size_t>(grid.verticesBefore(y1) -
                                                    grid.verticesBefore(y0)));
        grid_mesh::ReliefWalk::Scratch scratch;
        auto emit = makeEmitter();
        char* at = out.data();
        grid.forEachVertexIn(
            y0, y1, scratch, [&](int x, int y) { at = emit(at, x, y); });
      },
      [&](const std::vector<char>& out) { sink.put(out.data(), out.size()); },
      &sink.bandBuffers());
}

// The same for triangles: emit(at, a, b, c) writes a triangle of the
// corners numbered a, b, c.
template <typename Emit>
void putTriangleBands(FileSink& sink,
                      const grid_mesh::ReliefWalk& grid,
                      ThreadPool* pool,
                      std::size_t bytes,
                      Emit emit) {
  const std::size_t rowBytes = bytes * 2 * std::size_t(grid.cols());
  grid_mesh::inOrderedBands(
      pool,
      grid.rows(),
      grid_mesh::bandRowsFor(rowBytes),
      [&](int y0, int y1, std::vector<char>& out) {
        out.resize(bytes * static_cast<std::size_t>(grid.trianglesBefore(y1) -
                                                    grid.trianglesBefore(y0)));
        grid_mesh::ReliefWalk::Scratch scratch;
        char* at = out.data();
        grid.forEachTriangleIn(
            y0,
            y1,
            scratch,
            [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
              at = emit(at, a, b, c);
            });
      },
      [&](const std::vector<char>& out) { sink.put(out.data(), out.size()); },
      &sink.bandBuffers());
}

}  // namespace exports
