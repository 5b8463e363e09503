// The product's name, version and dialog title, shared by the resource
// script, the code and the packager. Plain #defines only: the resource
// compiler reads this file too.
#pragma once

#define PRODUCT_NAME "Quorvel(c) Bootable Floppy Creator"
#define DIALOG_TITLE PRODUCT_NAME

// The copy's unit, in which the build also hashes the image.
#define CHUNK_SIZE 32768

#define VERSION_MAJOR 1
#define VERSION_MINOR 0
#define VERSION_PATCH 0
#define VERSION_BUILD 0

// The same four numbers as text: "1.0.0.0".
#define VERSION_TEXT_(n) #n
#define VERSION_TEXT(n) VERSION_TEXT_(n)
#define PRODUCT_VERSION                                                                                      \
    VERSION_TEXT(VERSION_MAJOR)                                                                              \
    "." VERSION_TEXT(VERSION_MINOR) "." VERSION_TEXT(VERSION_PATCH) "." VERSION_TEXT(VERSION_BUILD)
