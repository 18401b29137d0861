# Project code only: third-party targets do not get these. A designated initialiser names
# the fields it sets and leaves the rest to their default member initialisers on purpose,
# so clang's warning for the fields it leaves out is off; a positional one still warns.
# ORLIN_WERROR (on in CI) makes every warning of the project's own code an error.
option(ORLIN_WERROR "Fail the build on a warning in the project's own code" OFF)
function(orlin_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Werror=switch -Werror=return-type
    -Wno-missing-designated-field-initializers)
  if(ORLIN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
