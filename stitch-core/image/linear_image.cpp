/*
 * Releases the pixels and camera text, leaving dimensions and format unchanged.
 */
#include "image/linear_image.h"

void drop_linear_image(LinearImage& image) {
    PixelBuffer<float>().swap(image.pixels);
    image.camera.reset();
}
