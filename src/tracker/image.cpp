/*
 * Out-of-line destructor, and a default getSharedBitmap that throws for kinds without one.
 */
#include "tracker/image.hpp"

#include "util/error.hpp"

namespace tracker {

Image::~Image() = default;

std::shared_ptr<util::Bitmap> Image::getSharedBitmap() const {
    util::throwError("This image type doesn't support bitmap!");
}

}  // namespace tracker
