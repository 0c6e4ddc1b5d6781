// OpenCV's sample photos, which the simulated room is textured with
// (installed by scripts/setup; see test_data.hpp for tests that need them).
#ifndef QUORVANE_TESTS_COMMON_PHOTOS_HPP
#define QUORVANE_TESTS_COMMON_PHOTOS_HPP

#include <string>

#include "simulation/room.hpp"
#include "util/files.hpp"

namespace test {

inline bool photosAvailable() {
    return util::fileExists(std::string(simulation::kDefaultPhotoDirectory) + "/graf1.png");
}

}  // namespace test

#endif
