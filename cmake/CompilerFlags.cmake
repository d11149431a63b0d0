# Warnings and floating-point rules shared by every target.

add_compile_options(-Wall -Wextra)

# The effect's results are specified to the last bit: which operations are single and
# which double precision, and in which order they are added. Contraction (a*b+c fused
# into one FMA, which g++ does by default where FMA is available) and reassociation both
# change results, so -ffp-contract=off is set for everything, and -ffast-math or any of
# its parts (-fassociative-math, -freciprocal-math, -ffinite-math-only, ...) must never
# be added, also not together with -march=native or other tuning flags. Our host's
# sampler falls under the same rule so that both builds sample alike.
add_compile_options(-ffp-contract=off)

if(WISPFIELD_NATIVE_ARCH)
  # Tuning only: -ffp-contract=off above still holds.
  add_compile_options(-march=native)
endif()

if(NOT WISPFIELD_SANITIZE MATCHES "^(|address|thread)$")
  message(FATAL_ERROR "WISPFIELD_SANITIZE is \"${WISPFIELD_SANITIZE}\": expected address, thread or empty")
endif()
if(WISPFIELD_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(WISPFIELD_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
