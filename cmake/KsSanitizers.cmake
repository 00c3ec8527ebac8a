# Compiler flags shared by every target, and the sanitizer configuration.
add_compile_options(-Wall -Wextra)
if(KS_WERROR)
  add_compile_options(-Werror)
endif()
if(KS_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
