// The test helper module's functions for the OAK-D plug-in.
#ifndef QUORVANE_TESTS_PYTHON_SUPPORT_OAK_SUPPORT_HPP
#define QUORVANE_TESTS_PYTHON_SUPPORT_OAK_SUPPORT_HPP

#include <pybind11/pybind11.h>

void registerOakSupport(pybind11::module_& module);

#endif
