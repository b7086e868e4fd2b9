# Fails when host or tool code includes a header of the driver (kernel/): they must reach
# the driver through device interfaces, IRPs, KS requests and callback objects only.
file(GLOB_RECURSE sources ${TRV_SOURCE_DIR}/host/*.h ${TRV_SOURCE_DIR}/host/*.cpp
                          ${TRV_SOURCE_DIR}/tools/*.h ${TRV_SOURCE_DIR}/tools/*.cpp)
set(offenders "")
foreach(source IN LISTS sources)
  file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](kernel/|\\.\\./kernel/)")
  if(lines)
    list(APPEND offenders "${source}: ${lines}")
  endif()
endforeach()
if(offenders)
  list(JOIN offenders "\n" text)
  message(FATAL_ERROR "driver headers included outside the driver and its tests:\n${text}")
endif()
