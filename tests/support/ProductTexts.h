// The program's texts and names as the native tests expect them, typed out
// here once rather than taken from the program's headers, so that a changed
// text fails a test. The dialog title and the error caption are typed out
// where they are checked, and the soak keeps its own.
#pragma once

#include <string>

// The temporary files, the image resource's type and the single-copy mutex.
constexpr char PACKED_IMAGE_FILE[] = "FloppyImage.gzp";
constexpr char RAW_IMAGE_FILE[] = "FloppyImage.dim";
constexpr char IMAGE_RESOURCE_TYPE[] = "DIM";
constexpr char DIGEST_RESOURCE_TYPE[] = "DIGEST";
constexpr char MUTEX_NAME[] = "Quorvel Bootable Floppy Creator";

// Start-up.
constexpr char ALREADY_RUNNING[] = "The Bootable Floppy Creator is already running.";
constexpr char UNPACK_FAILED[] = "Unknown error occured while unpacking disk image.";

// The dialog.
constexpr char WARNING[] = "WARNING! All existing data on floppy disk will be overwritten.";
constexpr char PROMPT[] = "Please insert an empty floppy disk to the drive A:\r\n"
                          "and click 'Start' to begin bootable floppy disk creation.";
constexpr char WRITING[] = "Creation of Quorvel(c) floppy bootable disk is in progress...";
constexpr char STOP_BUTTON[] = "STOP";
constexpr char CLOSE_BUTTON[] = "CLOSE";

// The copy: its progress in the title, its boxes and how it ends.
inline std::string Percent(int value)
{
    return std::to_string(value) + "% completed";
}
constexpr char MISMATCH[] =
    "The data read back from the floppy disk differs from the data written. The disk may be damaged.";
constexpr char OTHER_MEDIA[] = "The disk in drive A: is not a 1.44 MB floppy disk.";
constexpr char FIXED_DISK[] = "Drive A: is a hard disk. Nothing has been written.";
constexpr char CHANGED_IMAGE[] =
    "The floppy image in the temporary directory has been changed. Start the program again.";
constexpr char SUCCESS[] = "Bootable Floppy Disk has been successfully created.";
constexpr char CANCELLED[] = "Operation cancelled.";
inline std::string IgnoredStatus(int count)
{
    return "Finished with " + std::to_string(count) +
           " ignored error(s); the floppy disk may not be bootable.";
}
