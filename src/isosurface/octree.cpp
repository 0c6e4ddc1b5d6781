// The float and double iso-surface octrees.
#include "isosurface/extraction_impl.hpp"
#include "isosurface/octree_impl.hpp"

namespace isosurface {

template class Octree<float>;
template class Octree<double>;

}  // namespace isosurface
