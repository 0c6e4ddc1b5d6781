# clang would link LLVM's OpenMP runtime; the point-cloud library calls GCC's,
# and the thread count the engine sets for the library's parallel regions
# must reach the runtime they run on: one runtime per process, GCC's.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT OpenMP_CXX_FLAGS)
  find_library(QUORVANE_GOMP_LIBRARY NAMES gomp libgomp.so.1 REQUIRED)
  set(OpenMP_CXX_FLAGS "-fopenmp=libgomp")
  set(OpenMP_CXX_LIB_NAMES gomp)
  set(OpenMP_gomp_LIBRARY "${QUORVANE_GOMP_LIBRARY}")
endif()
