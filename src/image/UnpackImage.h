#pragma once

// Decompresses the gzip member in packedPath into rawPath. Both files are
// closed on return. Failures leave as Crypto++ exceptions.
void UnpackImage(const char *packedPath, const char *rawPath);
