if(GRIMTALLY_SANITIZE)
  add_compile_options(-fsanitize=${GRIMTALLY_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${GRIMTALLY_SANITIZE})
endif()
# A fuzz build instruments all the code for libFuzzer's coverage feedback, not only the
# harnesses; fuzz/ links the fuzzer's own main into its targets alone.
if(GRIMTALLY_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
