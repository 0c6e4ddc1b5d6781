// Precompiled for every test program: GoogleTest and the standard, Eigen and
// OpenCV headers most test files include. Test files still include what they
// use; this only spares the compiler parsing the same text again.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

#if __has_include(<opencv2/core.hpp>)
#include <opencv2/core.hpp>
#endif
