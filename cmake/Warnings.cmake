# One warning policy for every target of the project.
add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-multichar)
if(TRV_WERROR)
  add_compile_options(-Werror)
endif()

# Driver code builds like a kernel module: no exceptions, no RTTI. Its objects come
# from pool zeroed by their operator new, and constructors rely on that as port class
# code does; -fno-lifetime-dse keeps GCC from treating the zeroing as a dead store.
function(trv_driver_code target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -fno-lifetime-dse)
  endif()
endfunction()

# GCC 12 at -O3 reports overlapping copies inside std::string's operator+ that cannot
# happen (a known false positive of -Wrestrict); it would fail every Release build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
endif()
