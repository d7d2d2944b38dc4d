# PHOTO_INTAKE_SANITIZE=ON builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer; the test preset turns it on.
# PHOTO_INTAKE_TSAN=ON builds with ThreadSanitizer instead (the tsan preset).
option(PHOTO_INTAKE_SANITIZE "Build with ASan and UBSan" OFF)
option(PHOTO_INTAKE_TSAN "Build with ThreadSanitizer" OFF)
if(PHOTO_INTAKE_SANITIZE AND PHOTO_INTAKE_TSAN)
    message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer")
endif()
if(PHOTO_INTAKE_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
if(PHOTO_INTAKE_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()
