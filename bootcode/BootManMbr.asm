; The boot manager's MBR code file (mbr.com): one sector, written to sector
; 0 of a disk with the disk's signature, partition table and the manager's
; own fields filled in by the installation. It moves itself out of the way,
; loads the manager's main code from sectors 2-41 to 0000:8000 and starts it
; with DL = the boot drive. When that code cannot be read or is not the
; manager's, the MBR the installation saved in sector 1 is started instead,
; so the disk still boots as it did before.
;
; Bytes 416-445 are the manager's fields (options, checksums, marker, disk
; signature) and 446-509 the partition table: the code ends before them.
        bits 16
        cpu 386
        org 0x0600

%include "BootIo.inc"

%define CODE     0x8000                 ; the main code, 40 sectors
%define SAVED    0x7C00

        BOOT_START 0x7C00
        mov si, 0x7C00
        mov di, 0x0600
        mov cx, 256
        rep movsw
        jmp 0:Moved

Moved:
        mov [Drive], dl
        mov si, CodePacket
        call Read
        jc Saved
        cmp dword [CODE + 2], 'BMAN'    ; the main code's mark
        jne Saved
        mov dl, [Drive]
        jmp 0:CODE

Saved:
        mov si, SavedPacket
        call Read
        jc Broken
        cmp word [SAVED + 510], 0xAA55
        jne Broken
        mov dl, [Drive]
        jmp 0:SAVED

Broken:
        mov si, BrokenText
.print:
        lodsb
        test al, al
        jz .halt
        mov ah, 0x0E
        mov bx, 0x0007
        int 0x10
        jmp .print
.halt:
        sti
        hlt
        jmp .halt

; SI = a disk address packet: CF set when the read failed.
Read:
        mov dl, [Drive]
        mov ah, 0x42
        int 0x13
        ret

Drive:  db 0x80
CodePacket:
        db 16, 0
        dw 40                           ; sectors 2-41
        dw CODE, 0
        dq 2
SavedPacket:
        db 16, 0
        dw 1
        dw SAVED, 0
        dq 1
BrokenText:
        db "Error loading operating system", 13, 10, 0

        times 416 - ($ - $$) db 0       ; the manager's fields and the table
        times 510 - ($ - $$) db 0
        dw 0xAA55
