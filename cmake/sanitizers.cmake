# PHOTO_INTAKE_SANITIZE=ON builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer; the test preset turns it on.
option(PHOTO_INTAKE_SANITIZE "Build with ASan and UBSan" OFF)
if(PHOTO_INTAKE_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
