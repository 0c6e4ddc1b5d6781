// The replay of recordings.
#include "bindings.hpp"

namespace bindings {

void registerReplay(py::module_&) {}

}  // namespace bindings
