; The boot sector of FAT12 and FAT16 volumes. The engine's formats write
; the whole sector (its parameter block filled in); the driver's format
; writes only its code block, bytes 62-509, behind a parameter block of its
; own.
;
; It finds the system loader in the root folder, BOOTMGR first, then NTLDR,
; loads the whole file at 2000:0000 along its cluster chain and starts it
; there with DL = the boot drive and the boot sector left at 0000:7C00, as
; those loaders expect. Without a loader it shows the text at offset 225,
; waits for a key and lets the firmware try the next device.
;
; Two ways in: the engine's sector jumps to 90, the driver's to 62, where a
; jump leads on. A boot-code template for an installed system of another
; maker puts that system's code in byte 509 and its text at 225 in place of
; this code's own; the code then shows that text at once (the bytes after
; its own text hold code that only runs while byte 509 is 0).
        bits 16
        cpu 386
        org 0x7C00

%include "BootIo.inc"
%include "FatBoot.inc"

%define ROOTENT  0x11
%define FATSIZE  0x16
%define DRIVE    0x24
%define FSTYPE   0x36
%define BUFFER   0x7E00                 ; a folder or FAT sector (two for FAT12)

        jmp short Entry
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
        times 62 - ($ - $$) db 0

        jmp short Entry                 ; the driver's sector enters here
Names:  db "BOOTMGR    "
        db "NTLDR      "
        times 90 - ($ - $$) db 0

Entry:
        BOOT_START 0x7C00 - 8
        mov [bp + DRIVE], dl
        cmp [bp + SYSTEM], al
        jne near Show
        movzx eax, word [bp + RESERVED]
        add eax, [bp + HIDDEN]
        mov [bp + FATLBA], eax
        movzx ecx, byte [bp + FATS]
        movzx edx, word [bp + FATSIZE]
.fats:
        add eax, edx
        loop .fats                      ; the root folder's first sector
        mov cx, [bp + ROOTENT]
        shr cx, 4                       ; its sectors
        movzx edx, cx
        add edx, eax
        mov [bp + DATALBA], edx
        mov si, Names
FindName:
        pushad
.sector:
        FIND_IN_FOLDER_SECTOR BUFFER, Found, .next
        inc eax
        loop .sector
.next:
        popad
        add si, 11
        cmp si, Names + 22
        jb FindName
        jmp Show

        SYSTEM_TEXT

Found:
        mov ax, [di + 26]
        push word LOADSEG
        pop es
        xor bx, bx
.cluster:
        cmp ax, 2
        jb Show
        push ax
        movzx eax, ax
        dec eax
        dec eax
        movzx ecx, byte [bp + SPC]
        mul ecx
        add eax, [bp + DATALBA]
        LOAD_SECTORS LOADEND, Show
        pop ax
        call NextCluster
        jb .cluster
        mov dl, [bp + DRIVE]
        jmp LOADSEG:0

; AX = a cluster; AX = the next one, CF clear at the end of the chain.
NextCluster:
        push es
        push ds
        pop es
        mov si, ax
        movzx eax, ax
        mov edx, eax
        shr edx, 1
        cmp byte [bp + FSTYPE + 4], '2'
        je .offset
        mov edx, eax
.offset:
        add eax, edx                    ; the entry's byte in the FAT
        mov di, ax
        and di, 511
        shr eax, 9
        add eax, [bp + FATLBA]
        mov bx, BUFFER
        call ReadSector
        inc eax
        mov bh, (BUFFER + 512) >> 8
        call ReadSector                 ; a FAT12 entry may cross into it
        mov ax, [di + BUFFER]
        pop es
        xor bx, bx
        cmp byte [bp + FSTYPE + 4], '2'
        jne .sixteen
        test si, 1
        jz .even
        shr ax, 4
.even:
        and ah, 0x0F
        cmp ax, 0x0FF8
        ret
.sixteen:
        cmp ax, 0xFFF8
        ret

        READ_SECTOR DRIVE

        SHOW_SYSTEM_TEXT

        times SYSTEM - ($ - $$) db 0
        db 0                            ; system code
        dw 0xAA55
