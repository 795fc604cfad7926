# Builds the plugin executable for another platform in a build folder of its own. A failure is
# reported but does not stop the bundle: it then goes out without that platform, and the harness
# says so. Called with -DSOURCE -DBINARY -DTOOLCHAIN -DREAD_AHEAD -DGOGC -DEXE [-DHOST_PACKAGES=...].
# The top level looks for test and benchmark packages the cross build never links; HOST_PACKAGES
# points it at the build machine's (a list of VAR=value).
set(_defs "")
foreach(_d IN LISTS HOST_PACKAGES)
  list(APPEND _defs "-D${_d}")
endforeach()
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G Ninja -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
          -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPULSEBOARD_BENCH=OFF -DPULSEBOARD_MM_READ_AHEAD=${READ_AHEAD}
          "-DPULSEBOARD_MM_GOGC=${GOGC}"
          ${_defs}
  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
if(_rc EQUAL 0)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} --target pulseboard-mattermost
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
endif()
if(NOT _rc EQUAL 0)
  file(REMOVE ${EXE})
  message(WARNING "cross build in ${BINARY} failed; the bundle goes without it:\n${_out}")
endif()
