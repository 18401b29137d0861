# Project code only: third-party targets do not get these.
function(orlin_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Werror=switch -Werror=return-type)
endfunction()
