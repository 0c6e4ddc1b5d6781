# Python and pybind11 for the extension module and its test helpers. The
# interpreter is the one the build was configured with (scripts/build passes
# Python3_EXECUTABLE, scikit-build-core Python_EXECUTABLE); pybind11 comes
# from that interpreter's packages.
if(NOT DEFINED Python_EXECUTABLE AND DEFINED Python3_EXECUTABLE)
  set(Python_EXECUTABLE "${Python3_EXECUTABLE}")
endif()
find_package(Python 3.8 REQUIRED COMPONENTS Interpreter Development.Module)
if(NOT pybind11_DIR)
  execute_process(COMMAND "${Python_EXECUTABLE}" -m pybind11 --cmakedir
    OUTPUT_VARIABLE pybind11_cmake_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(pybind11_DIR "${pybind11_cmake_dir}" CACHE PATH "pybind11's CMake package")
endif()
find_package(pybind11 2.10 CONFIG REQUIRED)
