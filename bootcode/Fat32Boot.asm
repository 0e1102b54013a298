; The boot code of FAT32 volumes, in two sectors: the boot sector's code
; block (bytes 90-509) and the sector the formats write at sector 12 of the
; volume, which the first loads to 0000:7E00. The engine's formats and the
; driver's write the same two.
;
; It finds the system loader in the root folder, BOOTMGR first, then NTLDR,
; loads the whole file at 2000:0000 along its cluster chain and starts it
; there with DL = the boot drive and the boot sector left at 0000:7C00, as
; those loaders expect. Without a loader it shows the text at offset 225,
; waits for a key and lets the firmware try the next device. As with the
; FAT12/16 code, a template that names another maker's system (byte 509 not
; 0, its text at 225) makes it show that text at once.
        bits 16
        cpu 386
        org 0x7C00

%include "BootIo.inc"
%include "FatBoot.inc"

%define FATSIZE  0x24
%define ROOTCLUS 0x2C
%define DRIVE    0x40
%define LIMIT    -12                    ; root folder clusters still to read
%define NEXT     0x7E00                 ; the second sector
%define BUFFER   0x8000                 ; a folder sector
%define FATBUF   0x8200                 ; a FAT sector

        jmp short Entry
        nop
        db "VANDREL#"                   ; OEM name
        times 90 - ($ - $$) db 0        ; the parameter block

Entry:
        BOOT_START 0x7C00 - 12
        mov [bp + DRIVE], dl
        cmp [bp + SYSTEM], al
        jne Show
        mov eax, [bp + HIDDEN]
        add eax, 12
        mov bx, NEXT
        call ReadSector
        cmp dword [NEXT + 506], 'NEXT'  ; the second sector is this code's
        jne Show
        jmp Next

        READ_SECTOR DRIVE

        SYSTEM_TEXT

        SHOW_SYSTEM_TEXT

; EAX = a cluster: EAX = its first sector, ECX = sectors per cluster; a
; number outside the clusters ends the boot.
ClusterSector:
        cmp eax, 2
        jb Show
        cmp eax, 0x0FFFFFF7
        jae Show
        dec eax
        dec eax
        movzx ecx, byte [bp + SPC]
        mul ecx
        add eax, [bp + DATALBA]
        ret

; EAX = a cluster: EAX = the next one, CF clear at the end of the chain.
NextCluster:
        push es
        push ds
        pop es
        push bx
        mov di, ax
        and di, 127
        shl di, 2
        shr eax, 7
        add eax, [bp + FATLBA]
        mov bx, FATBUF
        call ReadSector
        mov eax, [di + FATBUF]
        and eax, 0x0FFFFFFF
        pop bx
        pop es
        cmp eax, 0x0FFFFFF8
        ret

        times SYSTEM - ($ - $$) db 0
        db 0                            ; system code
        dw 0xAA55

; ---- the second sector, at 0000:7E00 ----
Next:
        movzx eax, word [bp + RESERVED]
        add eax, [bp + HIDDEN]
        mov [bp + FATLBA], eax
        movzx ecx, byte [bp + FATS]
        mov edx, [bp + FATSIZE]
.fats:
        add eax, edx
        loop .fats
        mov [bp + DATALBA], eax
        mov word [bp + LIMIT], 0xFFFF
        mov si, Names
FindName:
        mov eax, [bp + ROOTCLUS]
.cluster:
        dec word [bp + LIMIT]           ; a root chain that loops ends here
        jz Show
        push eax
        call ClusterSector
.sector:
        FIND_IN_FOLDER_SECTOR BUFFER, Found, .absent
        inc eax
        loop .sector
        pop eax
        call NextCluster
        jb .cluster
        jmp short .other
.absent:
        pop eax
.other:
        add si, 11
        cmp si, Names + 22
        jb FindName
        jmp Show

Found:
        mov ax, [di + 20]
        shl eax, 16
        mov ax, [di + 26]
        push word LOADSEG
        pop es
        xor bx, bx
.cluster:
        push eax
        call ClusterSector
        LOAD_SECTORS LOADEND, Show
        pop eax
        call NextCluster
        jb .cluster
        mov dl, [bp + DRIVE]
        jmp LOADSEG:0

Names:  db "BOOTMGR    "
        db "NTLDR      "

        times 1024 - 6 - ($ - $$) db 0
        db "NEXT"
        dw 0xAA55
