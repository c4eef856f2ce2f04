# Installs a build tree into a fresh prefix and uses what was installed as a
# user would: the files are where they belong, the example host and the host
# layer example build against the package with find_package and with
# pkg-config and run, find_package says why it fails where it does, and the
# installed tool finds the installed filter.
#
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DSAMPLE=file.png
#         -DLIBDIR=lib -DINCLUDEDIR=include -DBINDIR=bin -DVERSION=x.y.z
#         -DVERSION_MAJOR=x -DGENERATOR=Ninja -DC_COMPILER=cc -DCXX_COMPILER=c++
#         [-DSANITIZE=address,undefined] [-DWITH_TOOL=ON] [-DWITH_ISAL=ON] -P InstallCheck.cmake
foreach(var BUILD_DIR SOURCE_DIR WORK_DIR SAMPLE LIBDIR INCLUDEDIR BINDIR VERSION VERSION_MAJOR GENERATOR
            C_COMPILER CXX_COMPILER)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "InstallCheck.cmake needs -D${var}=...")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/CheckCommands.cmake)

# The examples print "N of M lines": every line must have come.
function(expect_all_lines what text)
  if(NOT text MATCHES "([0-9]+) of ([0-9]+) lines" OR NOT CMAKE_MATCH_1 EQUAL CMAKE_MATCH_2)
    message(FATAL_ERROR "${what}: expected every line to be received, got:\n${text}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# What must be in place.
set(lib ${prefix}/${LIBDIR})
foreach(f ${lib}/libvs_png.so.${VERSION} ${prefix}/${INCLUDEDIR}/vspng.h ${prefix}/${INCLUDEDIR}/vspng_host.h
          ${lib}/pkgconfig/vspng.pc ${lib}/pkgconfig/vspng-host.pc ${prefix}/share/man/man1/vspng.1
          ${lib}/cmake/vspng/vspngConfig.cmake
          ${lib}/cmake/vspng/vspngConfigVersion.cmake ${lib}/cmake/vspng/vspngTargets.cmake)
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(GLOB host_library ${lib}/libvspng_host.*)
if(NOT host_library)
  message(FATAL_ERROR "the host layer library is not installed in ${lib}")
endif()
# The versioned soname and the development link.
foreach(link libvs_png.so.${VERSION_MAJOR} libvs_png.so)
  if(NOT IS_SYMLINK ${lib}/${link})
    message(FATAL_ERROR "${lib}/${link} is not a symbolic link to the filter")
  endif()
endforeach()
find_program(READELF readelf)
if(READELF)
  run("readelf" ${READELF} -d ${lib}/libvs_png.so.${VERSION})
  expect("the filter's soname" "${OUT}" "SONAME.*\\[libvs_png\\.so\\.${VERSION_MAJOR}\\]")
endif()

set(c_flags "")
set(link_flags "")
if(SANITIZE)
  set(c_flags "-fsanitize=${SANITIZE}")
  set(link_flags "-fsanitize=${SANITIZE}")
endif()
set(filter ${lib}/libvs_png.so.${VERSION_MAJOR})

# find_package(vspng) with the imported targets.
set(build ${WORK_DIR}/with-find-package)
run("configuring the examples against the package" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/installed -B ${build}
    -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCMAKE_C_FLAGS=${c_flags}" "-DCMAKE_CXX_FLAGS=${c_flags}"
    "-DCMAKE_EXE_LINKER_FLAGS=${link_flags}")
run("building the examples against the package" ${CMAKE_COMMAND} --build ${build})
run("example_host (find_package)" ${build}/example_host ${filter} ${SAMPLE})
expect_all_lines("example_host (find_package)" "${OUT}")
run("layer_example (find_package)" ${build}/layer_example ${SAMPLE} ${filter})
expect_all_lines("layer_example (find_package)" "${OUT}")
# With no filter named and no environment, the host layer finds the installed filter.
unset(ENV{VSPNG_FILTER})
run("layer_example (find_package), its default filter" ${build}/layer_example ${SAMPLE})
expect_all_lines("layer_example (find_package), its default filter" "${OUT}")

# find_package(vspng) for a host with a header only, where ISA-L's and
# zlib's development files cannot be found (no pkg-config files at all).
set(headers_only ${WORK_DIR}/headers-only)
file(MAKE_DIRECTORY ${headers_only}/src ${headers_only}/no-pc)
file(WRITE ${headers_only}/src/CMakeLists.txt "cmake_minimum_required(VERSION 3.18)
project(headers_only C)
find_package(vspng REQUIRED)
add_executable(uses_header main.c)
target_link_libraries(uses_header PRIVATE vspng::headers)
file(GENERATE OUTPUT filter-path.txt CONTENT \"$<TARGET_FILE:vspng::filter>\")
")
file(WRITE ${headers_only}/src/main.c "#include <vspng.h>\nint main(void) { return VW_OK; }\n")
run("configuring a header-only host without ISA-L" ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${headers_only}/no-pc
    PKG_CONFIG_PATH= ${CMAKE_COMMAND} -S ${headers_only}/src -B ${headers_only}/build -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON
    "-DCMAKE_C_FLAGS=${c_flags}" "-DCMAKE_EXE_LINKER_FLAGS=${link_flags}")
run("building a header-only host" ${CMAKE_COMMAND} --build ${headers_only}/build)
run("the header-only host" ${headers_only}/build/uses_header)

# find_package(vspng) that cannot give what is asked for fails and says why:
# a component the package does not have, the host layer without one of its
# dependencies. Arguments after the expected message go to cmake; those after
# ENV set its environment.
set(not_found ${WORK_DIR}/not-found)
file(MAKE_DIRECTORY ${not_found}/src ${not_found}/no-pc)
file(WRITE ${not_found}/src/CMakeLists.txt "cmake_minimum_required(VERSION 3.18)
project(asks_for_a_component C)
find_package(vspng REQUIRED COMPONENTS \${COMPONENT})
")
function(expect_not_found what component regex)
  cmake_parse_arguments(PARSE_ARGV 3 ARG "" "" "ENV")
  file(REMOVE_RECURSE ${not_found}/build)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${ARG_ENV} ${CMAKE_COMMAND} -S ${not_found}/src
                  -B ${not_found}/build -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${prefix}
                  -DCMAKE_C_COMPILER=${C_COMPILER} -DCOMPONENT=${component} ${ARG_UNPARSED_ARGUMENTS}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0)
    message(FATAL_ERROR "find_package(vspng COMPONENTS ${component}), ${what}: found, expected a failure:\n${out}")
  endif()
  # CMake folds the message into lines of its own width.
  string(REGEX REPLACE "[ \n]+" " " err "${err}")
  expect("find_package(vspng COMPONENTS ${component}), ${what}" "${err}" "Reason given by package: .*${regex}")
endfunction()
expect_not_found("a component the package does not have" nosuch "there is no component nosuch")
expect_not_found("without zlib" host "the component host .* needs ZLIB" -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON)
if(WITH_ISAL)
  expect_not_found("without ISA-L" host "the component host .* needs ISA-L"
                   ENV PKG_CONFIG_LIBDIR=${not_found}/no-pc PKG_CONFIG_PATH=)
endif()

# pkg-config, from the installed .pc file alone.
find_program(PKG_CONFIG pkg-config)
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config is needed for the check")
endif()
# vspng.pc alone serves a host of its own: only the project's .pc files visible.
set(ENV{PKG_CONFIG_LIBDIR} ${lib}/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
run("pkg-config --validate" ${PKG_CONFIG} --validate vspng)
run("pkg-config --validate vspng-host" ${PKG_CONFIG} --validate vspng-host)
run("pkg-config --cflags" ${PKG_CONFIG} --cflags vspng)
string(STRIP "${OUT}" cflags)
separate_arguments(cflags UNIX_COMMAND "${cflags}")
run("pkg-config --cflags vspng-host" ${PKG_CONFIG} --cflags vspng-host)
run("pkg-config --libs vspng-host" ${PKG_CONFIG} --libs vspng-host)
string(STRIP "${OUT}" libs)
separate_arguments(libs UNIX_COMMAND "${libs}")
run("pkg-config --variable=filter" ${PKG_CONFIG} --variable=filter vspng)
string(STRIP "${OUT}" pc_filter)
if(NOT EXISTS ${pc_filter})
  message(FATAL_ERROR "pkg-config names the filter ${pc_filter}, which does not exist")
endif()
separate_arguments(sanitize_flags UNIX_COMMAND "${c_flags}")
set(pc ${WORK_DIR}/with-pkg-config)
file(MAKE_DIRECTORY ${pc})
run("compiling example_host.c with pkg-config" ${C_COMPILER} ${sanitize_flags} ${SOURCE_DIR}/examples/example_host.c
    ${cflags} -lz -ldl -o ${pc}/example_host)
run("example_host (pkg-config)" ${pc}/example_host ${pc_filter} ${SAMPLE})
expect_all_lines("example_host (pkg-config)" "${OUT}")
run("compiling layer_example.cpp with pkg-config" ${CXX_COMPILER} -std=c++17 ${sanitize_flags}
    ${SOURCE_DIR}/examples/layer_example.cpp ${cflags} ${libs} -o ${pc}/layer_example)
run("layer_example (pkg-config)" ${pc}/layer_example ${SAMPLE} ${pc_filter})
expect_all_lines("layer_example (pkg-config)" "${OUT}")
run("layer_example (pkg-config), its default filter" ${pc}/layer_example ${SAMPLE})
expect_all_lines("layer_example (pkg-config), its default filter" "${OUT}")

# The manual page reads as one.
find_program(MAN man)
if(MAN)
  execute_process(COMMAND ${MAN} -l ${prefix}/share/man/man1/vspng.1 RESULT_VARIABLE rc OUTPUT_VARIABLE page
                  ERROR_VARIABLE err)
  expect("man vspng" "${page}" "EXIT STATUS")
else()
  file(READ ${prefix}/share/man/man1/vspng.1 page)
  expect("the manual page" "${page}" "^\\.TH VSPNG 1")
endif()

# The installed tool finds the installed filter by itself.
if(WITH_TOOL)
  set(tool ${prefix}/${BINDIR}/vspng)
  expect_tool_finds_filter("the installed vspng" ${tool} ${lib}/libvs_png.so.${VERSION} ${SAMPLE})
  run("the installed vspng convert" ${tool} convert ${SAMPLE} ${WORK_DIR}/sample-out.png)
  if(NOT EXISTS ${WORK_DIR}/sample-out.png)
    message(FATAL_ERROR "the installed vspng wrote no output")
  endif()
endif()
message(STATUS "install check passed: ${prefix}")
