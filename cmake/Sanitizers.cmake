if(GRIMTALLY_SANITIZE)
  add_compile_options(-fsanitize=${GRIMTALLY_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${GRIMTALLY_SANITIZE})
endif()
