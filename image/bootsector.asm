; Boot sector of the Quorvel floppy: keeps the BPB of a 1.44 MB FAT12 disk,
; prints a one-line banner through the BIOS and on COM1, then halts.
bits 16
org 0x7C00

        jmp short start
        nop
oem_name            db 'QUORVEL '
bytes_per_sector    dw 512
sectors_per_cluster db 1
reserved_sectors    dw 1
fat_count           db 2
root_entries        dw 224
total_sectors       dw 2880
media_descriptor    db 0xF0
sectors_per_fat     dw 9
sectors_per_track   dw 18
head_count          dw 2
hidden_sectors      dd 0
total_sectors_large dd 0
drive_number        db 0
                    db 0
boot_signature      db 0x29
volume_serial       dd 0x20261218
volume_label        db 'QUORVEL    '
file_system_type    db 'FAT12   '

COM1 equ 0x3F8

start:
        cli
        xor ax, ax
        mov ds, ax
        mov ss, ax
        mov sp, 0x7C00
        sti
        cld

        ; COM1 at 9600 baud, 8 data bits, no parity, one stop bit.
        mov dx, COM1 + 1
        xor al, al
        out dx, al
        mov dx, COM1 + 3
        mov al, 0x80
        out dx, al
        mov dx, COM1
        mov al, 12
        out dx, al
        mov dx, COM1 + 1
        xor al, al
        out dx, al
        mov dx, COM1 + 3
        mov al, 0x03
        out dx, al

        mov si, banner
.next:
        lodsb
        test al, al
        jz .halt
        mov cl, al
        mov dx, COM1 + 5
.wait:
        in al, dx
        test al, 0x20
        jz .wait
        mov dx, COM1
        mov al, cl
        out dx, al
        mov ah, 0x0E
        mov bx, 0x0007
        int 0x10
        jmp .next

.halt:
        cli
        hlt
        jmp .halt

banner  db 'Quorvel bootable floppy: boot sector started.', 13, 10, 0

        times 510 - ($ - $$) db 0
        dw 0xAA55
