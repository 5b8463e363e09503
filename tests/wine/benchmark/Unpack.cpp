// Benchmark: the program's own UnpackImage on the real kernel, timed inside
// the process so that Wine's start-up is not counted.
//   qvunpack PACKED RAW ROUNDS   prints the milliseconds of each round
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "image/UnpackImage.h"

int main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    for (int round = 0; round < atoi(argv[3]); ++round) {
        QueryPerformanceCounter(&start);
        HANDLE raw = CreateFileA(argv[2], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        if (raw == INVALID_HANDLE_VALUE)
            return 1;
        try {
            UnpackImage(argv[1], raw);
        } catch (...) {
            CloseHandle(raw);
            return 1;
        }
        CloseHandle(raw);
        QueryPerformanceCounter(&end);
        printf("%.3f\n", (double)(end.QuadPart - start.QuadPart) * 1000.0 / (double)frequency.QuadPart);
    }
    return 0;
}
