; The boot sector the core writes into new FAT volumes (and as the system
; code of FAT32, HPFS and NTFS volumes it rewrites). It carries no loader of
; another system: it shows the text the formatter left at offset 225, or
; its own line, waits for a key and lets the firmware try the next device.
;
; Layout: a jump over the parameter block to offset 90 (the code start of
; FAT32; FAT12/16 boot code starts at 62, where these bytes are zero), the
; parameter block preset for a small FAT16 volume, the text at 225, the
; system code at 509 and the signature at 510.
        bits 16
        org 0x7C00

        jmp short start                 ; EB 58
        nop
        db "VANDREL#"                   ; OEM name
        dw 512                          ; bytes per sector
        db 4                            ; sectors per cluster
        dw 1                            ; reserved sectors
        db 2                            ; FATs
        dw 512                          ; root entries
        dw 0                            ; 16-bit total
        db 0xF8                         ; media
        dw 0                            ; FAT sectors
        dw 0, 0                         ; sectors per track, heads
        dd 0, 0                         ; hidden sectors, 32-bit total
        db 0x80, 0, 0x29                ; drive number, reserved, extended signature
        times 90 - ($ - $$) db 0

start:
        cli
        xor ax, ax
        mov ss, ax
        mov sp, 0x7C00
        mov ds, ax
        sti
        cld
        mov si, 0x7C00 + 225            ; the text of the system that is missing
        cmp byte [si], 0
        jne print
        mov si, own
print:
        lodsb
        test al, al
        jz waitkey
        mov ah, 0x0E
        mov bx, 0x0007
        int 0x10
        jmp print
waitkey:
        xor ah, ah
        int 0x16
        int 0x19
hang:
        hlt
        jmp hang

own:    db "No system on this partition.", 13, 10
        db "Insert a boot disk and press a key.", 13, 10, 0

        times 225 - ($ - $$) db 0       ; the code and its line end before the text
        times 509 - ($ - $$) db 0
        db 0                            ; system code
        dw 0xAA55
