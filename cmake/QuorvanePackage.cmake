# The engine as an installed package. `cmake --install <build> --prefix P`
# puts the public headers in P/include/quorvane/, the libraries behind the
# public interface in P/lib/, the CMake package `Quorvane` (target
# Quorvane::quorvane) in P/lib/cmake/Quorvane/, quorvane.pc in
# P/lib/pkgconfig/ and the programs quorvane_run and quorvane_simulate in
# P/bin/. The internal headers (src/) are not installed.
#
# Static (the default): the engine's own static libraries behind the public
# interface are installed as they are built, and Quorvane::quorvane is an
# interface target that links them all; the package finds what they link.
# Shared (QUORVANE_SHARED, on by default with BUILD_SHARED_LIBS): one
# libquorvane.so linked from the objects of the same libraries, exporting the
# namespace quorvane only. The build's programs and tests link the static
# libraries either way.

include(CMakePackageConfigHelpers)

option(QUORVANE_SHARED "Build and install the engine as one shared library, libquorvane" ${BUILD_SHARED_LIBS})

# The libraries behind the public interface: the engine (quorvane::Vio) and
# the replay of recordings (quorvane::Replay), with everything they link.
set(quorvane_interface_roots quorvane_front_door quorvane_replay_driver)

# quorvane_link_closure(<roots> <libraries_var> <outside_var>)
# Follows the link items of `roots`: the engine's own libraries reached go to
# <libraries_var>, in the order they were added (lowest layer first, see
# QUORVANE_LIBRARIES), every other target to <outside_var>. Items only the
# build uses ($<BUILD_INTERFACE:...>) are left out.
function(quorvane_link_closure roots libraries_var outside_var)
  set(own "")
  set(outside "")
  set(stack ${roots})
  while(stack)
    list(POP_BACK stack name)
    if(TARGET ${name})
      get_target_property(aliased ${name} ALIASED_TARGET)
      if(aliased)
        set(name ${aliased})
      endif()
    endif()
    if(name IN_LIST own OR name IN_LIST outside)
      continue()
    endif()
    if(NOT name MATCHES "^quorvane_")
      list(APPEND outside ${name})
      continue()
    endif()
    list(APPEND own ${name})
    get_target_property(type ${name} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(items ${name} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(items ${name} LINK_LIBRARIES)
    endif()
    foreach(item IN LISTS items)
      if(item AND NOT item MATCHES "^\\$<")
        list(APPEND stack ${item})
      endif()
    endforeach()
  endwhile()
  get_property(added GLOBAL PROPERTY QUORVANE_LIBRARIES)
  set(ordered "")
  foreach(library IN LISTS added)
    if(library IN_LIST own)
      list(APPEND ordered ${library})
    endif()
  endforeach()
  set(${libraries_var} ${ordered} PARENT_SCOPE)
  set(${outside_var} ${outside} PARENT_SCOPE)
endfunction()

# quorvane_outside_packages(<targets> <find_var> <requires_var> <libs_var>)
# The package of each outside target, as the installed CMake package finds
# it (find_dependency lines) and as pkg-config names it (Requires, and the
# flags of those without a .pc file).
function(quorvane_outside_packages targets find_var requires_var libs_var)
  set(packages "")
  set(opencv_modules "")
  set(requires "")
  set(libs "")
  foreach(target IN LISTS targets)
    if(target MATCHES "^opencv_(.+)$")
      list(APPEND opencv_modules ${CMAKE_MATCH_1})
      list(APPEND requires opencv4)
    elseif(target MATCHES "^absl::(.+)$")
      list(APPEND packages absl)
      list(APPEND requires absl_${CMAKE_MATCH_1})
    elseif(target STREQUAL "Eigen3::Eigen")
      # Headers only, and none of the public headers includes them.
      list(APPEND packages "Eigen3 3.3 NO_MODULE")
    elseif(target MATCHES "^nlohmann_json::")
      list(APPEND packages nlohmann_json)  # headers only
    elseif(target MATCHES "^yaml-cpp")
      list(APPEND packages yaml-cpp)
      list(APPEND requires yaml-cpp)
    elseif(target STREQUAL "PNG::PNG")
      list(APPEND packages PNG)
      list(APPEND requires libpng)
    elseif(target STREQUAL "OpenSSL::Crypto")
      list(APPEND packages OpenSSL)
      list(APPEND requires libcrypto)
    elseif(target STREQUAL "Ceres::ceres")
      # No pkg-config file: the shared library brings its own dependencies.
      list(APPEND packages Ceres)
      list(APPEND libs -lceres)
    elseif(target STREQUAL "Open3D::Open3D")
      # Open3D.pc's flags pin -std=c++14 on its users: linked by name.
      list(APPEND packages Open3D)
      list(APPEND libs -lOpen3D)
    elseif(target STREQUAL "apriltag::apriltag")
      list(APPEND packages apriltag)
      list(APPEND requires apriltag)
    elseif(target STREQUAL "OpenMP::OpenMP_CXX")
      # The engine calls GCC's runtime, the one the point-cloud library uses,
      # whichever compiler the user's is (cmake/QuorvaneOpenMP.cmake).
      list(APPEND packages OpenMP)
      list(APPEND libs -lgomp)
    elseif(target STREQUAL "Threads::Threads")
      list(APPEND packages Threads)
      list(APPEND libs -pthread)
    else()
      message(WARNING "The installed package does not know how to find ${target}: "
        "add it to quorvane_outside_packages in cmake/QuorvanePackage.cmake")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES packages)
  list(REMOVE_DUPLICATES requires)
  set(find "")
  foreach(package IN LISTS packages)
    if(package STREQUAL "OpenMP")
      file(READ "${PROJECT_SOURCE_DIR}/cmake/QuorvaneOpenMP.cmake" openmp)
      string(APPEND find "${openmp}")
    endif()
    string(APPEND find "find_dependency(${package})\n")
  endforeach()
  if(opencv_modules)
    list(REMOVE_DUPLICATES opencv_modules)
    list(JOIN opencv_modules " " modules)
    string(APPEND find "find_dependency(OpenCV COMPONENTS ${modules})\n")
  endif()
  list(JOIN requires " " requires)
  list(JOIN libs " " libs)
  set(${find_var} "${find}" PARENT_SCOPE)
  set(${requires_var} "${requires}" PARENT_SCOPE)
  set(${libs_var} "${libs}" PARENT_SCOPE)
endfunction()

quorvane_link_closure("${quorvane_interface_roots}" quorvane_interface_libraries quorvane_outside)
set(quorvane_public_includes
  "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>" "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")

if(QUORVANE_SHARED)
  # One shared library from the objects of every library behind the public
  # interface; linking the roots as well brings their outside libraries (the
  # archives add nothing, every symbol is defined already). The public
  # headers need OpenCV's core module.
  add_library(quorvane_package SHARED)
  foreach(library IN LISTS quorvane_interface_libraries)
    get_target_property(type ${library} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      target_sources(quorvane_package PRIVATE $<TARGET_OBJECTS:${library}>)
    endif()
  endforeach()
  target_link_libraries(quorvane_package PRIVATE ${quorvane_interface_roots} PUBLIC opencv_core)
  target_include_directories(quorvane_package INTERFACE ${quorvane_public_includes})
  target_compile_features(quorvane_package INTERFACE cxx_std_17)
  # Only the namespace quorvane is exported: the engine's internal namespaces
  # (util, tracker, odometry...) would clash with a program's own.
  set(version_script "${PROJECT_SOURCE_DIR}/cmake/libquorvane.map")
  target_link_options(quorvane_package PRIVATE "LINKER:--version-script=${version_script}" "LINKER:--no-undefined")
  set_target_properties(quorvane_package PROPERTIES
    OUTPUT_NAME quorvane EXPORT_NAME quorvane LINK_DEPENDS "${version_script}"
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  set(quorvane_installed_libraries "")
  quorvane_outside_packages(opencv_core quorvane_find_dependencies quorvane_pc_requires quorvane_pc_outside_libs)
  set(quorvane_pc_libs "-lquorvane")
else()
  add_library(quorvane_package INTERFACE)
  target_link_libraries(quorvane_package INTERFACE ${quorvane_interface_roots})
  target_compile_features(quorvane_package INTERFACE cxx_std_17)
  set_target_properties(quorvane_package PROPERTIES EXPORT_NAME quorvane)
  set(quorvane_installed_libraries ${quorvane_interface_libraries})
  quorvane_outside_packages("${quorvane_outside}" quorvane_find_dependencies quorvane_pc_requires
    quorvane_pc_outside_libs)
  # Static archives in link order: each before the ones it uses.
  set(quorvane_pc_libs "")
  foreach(library IN LISTS quorvane_interface_libraries)
    get_target_property(type ${library} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      set(quorvane_pc_libs "-l${library} ${quorvane_pc_libs}")
    endif()
  endforeach()
  string(STRIP "${quorvane_pc_libs}" quorvane_pc_libs)
endif()
add_library(Quorvane::quorvane ALIAS quorvane_package)

set(quorvane_cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/Quorvane")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/quorvane" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
  FILES_MATCHING PATTERN "*.hpp")
install(TARGETS quorvane_package ${quorvane_installed_libraries} EXPORT QuorvaneTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(EXPORT QuorvaneTargets NAMESPACE Quorvane:: DESTINATION "${quorvane_cmake_dir}")
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/QuorvaneConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/package/QuorvaneConfig.cmake" INSTALL_DESTINATION "${quorvane_cmake_dir}")
# The public interface may change with the minor version: a request for
# 1.53 takes any 1.53.x, not 1.52 or 1.54.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/package/QuorvaneConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/package/QuorvaneConfig.cmake"
  "${PROJECT_BINARY_DIR}/package/QuorvaneConfigVersion.cmake" DESTINATION "${quorvane_cmake_dir}")

# pkg-config: the prefix is found from the .pc file's own place, so the
# installed tree can move.
file(RELATIVE_PATH quorvane_pc_prefix "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" quorvane_pc_prefix "${quorvane_pc_prefix}")
set(quorvane_pc_prefix "\${pcfiledir}/${quorvane_pc_prefix}")
string(STRIP "${quorvane_pc_libs} ${quorvane_pc_outside_libs}" quorvane_pc_link)
configure_file("${PROJECT_SOURCE_DIR}/cmake/quorvane.pc.in" "${PROJECT_BINARY_DIR}/package/quorvane.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/package/quorvane.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

install(TARGETS quorvane_run quorvane_simulate RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
