# Installation: the filter library (versioned soname), the public header, the
# host layer (library and vspng_host.h), the tool (tools/CMakeLists.txt), a
# pkg-config file and a CMake package with the imported targets
#   vspng::headers  the public interface header (a host written in C needs only this)
#   vspng::host     the host layer library, with vspng_host.h
#   vspng::filter   the filter library, for its path: hosts load it at run time
include(CMakePackageConfigHelpers)

set(VSPNG_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vspng)

add_library(vspng_headers INTERFACE)
target_include_directories(vspng_headers INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(vspng_headers PROPERTIES EXPORT_NAME headers)
set_target_properties(vspng_host PROPERTIES EXPORT_NAME host)
set_target_properties(vs_png PROPERTIES EXPORT_NAME filter)
# A program linked with the installed host layer gets a run path to the
# installed library directory: the host layer finds the filter there by its
# soname, with no environment.
target_link_options(vspng_host INTERFACE
  "$<INSTALL_INTERFACE:LINKER:-rpath,$<INSTALL_PREFIX>/${CMAKE_INSTALL_LIBDIR}>")

install(TARGETS vs_png EXPORT vspngTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS vspng_host vspng_headers EXPORT vspngTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/vspng.h ${PROJECT_SOURCE_DIR}/host/vspng_host.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT vspngTargets NAMESPACE vspng:: DESTINATION ${VSPNG_CMAKE_DIR})

# The host layer's private dependencies are link dependencies of a static
# library: the package finds them again.
get_target_property(VSPNG_HOST_TYPE vspng_host TYPE)
if(ISAL_FOUND)
  set(VSPNG_HOST_USES_ISAL ON)
else()
  set(VSPNG_HOST_USES_ISAL OFF)
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vspngConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/vspngConfig.cmake
  INSTALL_DESTINATION ${VSPNG_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vspngConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vspngConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/vspngConfigVersion.cmake
  DESTINATION ${VSPNG_CMAKE_DIR})

# pkg-config, relocatable (paths relative to the .pc file's own place):
#   vspng.pc       the header and the filter's path (a host of its own needs
#                  nothing else: `pkg-config --cflags vspng` with only this file)
#   vspng-host.pc  the host layer, with zlib and ISA-L named in Libs (no .pc
#                  file of theirs is needed) and a run path to the filter
file(RELATIVE_PATH VSPNG_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" VSPNG_PC_TO_PREFIX "${VSPNG_PC_TO_PREFIX}")
set(VSPNG_PC_DL "")
if(CMAKE_DL_LIBS)
  set(VSPNG_PC_DL "-l${CMAKE_DL_LIBS}")
endif()
set(VSPNG_HOST_DEPENDENCY_LIBS "")
if(VSPNG_HOST_USES_ISAL)
  set(VSPNG_HOST_DEPENDENCY_LIBS "-lisal")
endif()
if(VSPNG_HOST_TYPE STREQUAL "STATIC_LIBRARY")
  # A static host layer needs its dependencies on every link line.
  set(VSPNG_HOST_PC_LIBS "${VSPNG_HOST_DEPENDENCY_LIBS} -lz ${VSPNG_PC_DL} -pthread")
  set(VSPNG_HOST_PC_LIBS_PRIVATE "")
else()
  set(VSPNG_HOST_PC_LIBS "${VSPNG_PC_DL}")
  set(VSPNG_HOST_PC_LIBS_PRIVATE "Libs.private: ${VSPNG_HOST_DEPENDENCY_LIBS} -lz -pthread")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/vspng.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vspng.pc @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/vspng-host.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vspng-host.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vspng.pc ${CMAKE_CURRENT_BINARY_DIR}/vspng-host.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The manual page of the tool.
install(FILES ${PROJECT_SOURCE_DIR}/man/vspng.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
