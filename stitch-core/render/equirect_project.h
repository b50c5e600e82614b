#pragma once

// The CPU projection: two fisheye sources and a StitchSolution into an equirectangular panorama
// of W x H pixels, interleaved RGB, top row first. Each output pixel becomes a direction (row 0 at
// latitude 90 - 180/H degrees, the last row at -90; column 0 at longitude +180, falling to the
// right), is turned by the sphere orientation, read from both lenses at every pyramid level,
// corrected by the lens gains and the local gain curves, blended across the seam band by band,
// and graded by the solution's colour. Directions no lens sees are black.
//
// Rows run on the shared pool in bands; the cancel flag is read before each band (a set flag
// gives Cancelled and releases everything) and progress is reported after each band.

#include <array>
#include <cstdint>
#include <vector>

#include "image/linear_image.h"
#include "protocol/progress.h"
#include "protocol/stitch_solution.h"
#include "protocol/worker_error.h"
#include "render/source_pyramid.h"

// 8-bit sRGB-encoded output for a JPEG export: bands of 32 rows, progress 40..82 "project".
WorkerResult<PixelBuffer<uint8_t>>
project_export_rgb8(const LinearImage& up, const LinearImage& down, const StitchSolution& solution,
                    uint32_t width, uint32_t height, const CancelFlag& cancel,
                    const ProgressCallback& progress);

// 16-bit linear output (65535 = 1.0) for PNG, TIFF and DNG exports: bands of 16 rows, 40..82.
WorkerResult<PixelBuffer<uint16_t>>
project_export_rgb16(const LinearImage& up, const LinearImage& down, const StitchSolution& solution,
                     uint32_t width, uint32_t height, const CancelFlag& cancel,
                     const ProgressCallback& progress);

// 8-bit sRGB-encoded preview when the GPU pass failed: bands of 32 rows, progress 58..91.
WorkerResult<PixelBuffer<uint8_t>>
project_preview_cpu(const LinearImage& up, const LinearImage& down, const StitchSolution& solution,
                    uint32_t width, uint32_t height, const CancelFlag& cancel,
                    const ProgressCallback& progress);

// The linear RGB of output pixel (x, y) before colour, as the rows compute it.
std::array<float, 3> project_pixel(const SourcePyramid& up, const SourcePyramid& down,
                                   const StitchSolution& solution, uint32_t x, uint32_t y,
                                   uint32_t width, uint32_t height);
