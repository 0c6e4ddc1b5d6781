#include "slam/loop_closure/localizer.hpp"

#include <stdexcept>

namespace slam {
std::unique_ptr<Localizer> Localizer::build(ReRecognition*) { throw std::logic_error("Localizer: not built yet"); }
}  // namespace slam
