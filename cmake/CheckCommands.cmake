# Helpers of the install checks (InstallCheck.cmake, InstallLayoutCheck.cmake),
# which run in script mode (cmake -P).

# Runs a command; stops with its output when it fails. The output is left in OUT.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${ARGN}\n${out}\n${err}")
  endif()
  set(OUT "${out}" PARENT_SCOPE)
endfunction()

function(expect what text regex)
  if(NOT text MATCHES "${regex}")
    message(FATAL_ERROR "${what}: expected output matching '${regex}', got:\n${text}")
  endif()
endfunction()

# The installed tool `tool`, with no filter named and no environment, loads
# the library `filter` (compared by real path) and decodes `sample` whole.
function(expect_tool_finds_filter what tool filter sample)
  if(NOT EXISTS ${tool})
    message(FATAL_ERROR "${what}: not installed: ${tool}")
  endif()
  unset(ENV{VSPNG_FILTER})
  run("${what}: vspng trace" ${tool} trace ${sample})
  string(REGEX MATCH "through ([^,\n]*)," found "${OUT}")
  file(REAL_PATH "${CMAKE_MATCH_1}" used)
  file(REAL_PATH "${filter}" wanted)
  if(NOT used STREQUAL wanted)
    message(FATAL_ERROR "${what}: vspng loaded ${used}, not the installed filter ${wanted}")
  endif()
  run("${what}: vspng info" ${tool} info ${sample})
  expect("${what}: vspng info" "${OUT}" "image data: +complete")
endfunction()
