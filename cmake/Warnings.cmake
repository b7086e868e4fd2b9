# One warning policy for every target of the project.
add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-multichar)
if(TRV_WERROR)
  add_compile_options(-Werror)
endif()

# Driver code builds like a kernel module: no exceptions, no RTTI.
function(trv_driver_code target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
endfunction()
