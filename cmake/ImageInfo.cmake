# Writes ImageInfo.h: the SHA-256 of the raw floppy image, for the version
# resource. Rewritten only when the digest changes.
# usage: cmake -DIMAGE=FILE -DOUT=ImageInfo.h -P ImageInfo.cmake
file(SHA256 "${IMAGE}" digest)
file(CONFIGURE OUTPUT "${OUT}" CONTENT "#define FLOPPY_IMAGE_SHA256 \"${digest}\"\n")
