#include "image/linear_image.h"

void drop_linear_image(LinearImage& image) {
    std::vector<float>().swap(image.pixels);
    image.camera.reset();
}
