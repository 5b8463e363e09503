// Resource and control identifiers, shared by the resource script and the code.
// Plain #defines only: the resource compiler reads this file too.
#pragma once

#define IDD_CREATOR 102
#define IDR_FLOPPY_IMAGE 103
#define IDI_APP 104
#define IDR_IMAGE_DIGEST 105
#define IDR_CHUNK_DIGESTS 106

#define IDC_ACTION 1000
#define IDC_STATUS 1002
#define IDC_PROMPT 1004
#define IDC_PROGRESS 1006
#define IDC_NOTICE 1007
