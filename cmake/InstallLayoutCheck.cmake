# Installs the project as a distribution's package build does: prefix /usr,
# the libraries in a multiarch directory (lib/x86_64-linux-gnu), the tree
# staged below DESTDIR; then moves the staged tree elsewhere. In both places
# the installed tool, with no filter named and no environment, must load the
# filter of its own tree and decode a file, and pkg-config and find_package
# must name that filter.
#
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DSAMPLE=file.png -DGENERATOR=Ninja
#         -DC_COMPILER=cc -DCXX_COMPILER=c++ -P InstallLayoutCheck.cmake
#
# The build (WORK_DIR/build: the filter, the host layer and the tool, without
# optimisation) is kept between runs, so that a run rebuilds only what changed.
foreach(var SOURCE_DIR WORK_DIR SAMPLE GENERATOR C_COMPILER CXX_COMPILER)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "InstallLayoutCheck.cmake needs -D${var}=...")
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/CheckCommands.cmake)

set(libdir lib/x86_64-linux-gnu)
set(build ${WORK_DIR}/build)
run("configuring a build for /usr with the libraries in ${libdir}" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build}
    -G ${GENERATOR} -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG= -DCMAKE_CXX_FLAGS_DEBUG=
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=${libdir}
    -DVSPNG_BUILD_TESTS=OFF -DVSPNG_BUILD_TOOLS=ON -DVSPNG_BUILD_BENCH=OFF -DVSPNG_BUILD_FUZZ=OFF)
# The tool brings the filter and the host layer along; the filter's builds
# with a capped instruction set level are not installed.
run("building the tool" ${CMAKE_COMMAND} --build ${build} --target vspng)

set(stage ${WORK_DIR}/stage)
set(moved ${WORK_DIR}/moved)
file(REMOVE_RECURSE ${stage} ${moved})
run("cmake --install with DESTDIR" ${CMAKE_COMMAND} -E env DESTDIR=${stage} ${CMAKE_COMMAND} --install ${build})
file(GLOB filter ${stage}/usr/${libdir}/libvs_png.so.*.*.*)
if(NOT filter)
  message(FATAL_ERROR "the filter is not installed in ${stage}/usr/${libdir}")
endif()
get_filename_component(filter_name ${filter} NAME)
expect_tool_finds_filter("the staged installation" ${stage}/usr/bin/vspng ${filter} ${SAMPLE})

# The same tree elsewhere, as a user unpacks a package into a directory of
# their own.
file(MAKE_DIRECTORY ${moved})
file(RENAME ${stage}/usr ${moved}/opt)
set(prefix ${moved}/opt)
set(filter ${prefix}/${libdir}/${filter_name})
expect_tool_finds_filter("the moved installation" ${prefix}/bin/vspng ${filter} ${SAMPLE})

# The package files of the moved tree name its filter.
set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/${libdir}/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
run("pkg-config --variable=filter" pkg-config --variable=filter vspng)
string(STRIP "${OUT}" pc_filter)
file(REAL_PATH "${pc_filter}" pc_filter)
file(REAL_PATH "${filter}" wanted)
if(NOT pc_filter STREQUAL wanted)
  message(FATAL_ERROR "pkg-config in the moved installation names the filter ${pc_filter}, not ${wanted}")
endif()
set(user ${WORK_DIR}/find-package)
file(REMOVE_RECURSE ${user})
file(WRITE ${user}/src/CMakeLists.txt "cmake_minimum_required(VERSION 3.18)
project(names_the_filter C)
find_package(vspng REQUIRED)
file(GENERATE OUTPUT \${CMAKE_BINARY_DIR}/filter-path.txt CONTENT \"$<TARGET_FILE:vspng::filter>\")
")
run("find_package(vspng) in the moved installation" ${CMAKE_COMMAND} -S ${user}/src -B ${user}/build
    -G ${GENERATOR} -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix})
file(READ ${user}/build/filter-path.txt cmake_filter)
file(REAL_PATH "${cmake_filter}" cmake_filter)
if(NOT cmake_filter STREQUAL wanted)
  message(FATAL_ERROR "find_package(vspng) in the moved installation names the filter ${cmake_filter}, not ${wanted}")
endif()
message(STATUS "install layout check passed: ${prefix}")
