; The boot code of NTFS volumes: the boot sector's code (bytes 84-511) and
; the loader code that follows it in the volume's boot area ($Boot, from
; byte 512), which the boot sector loads to 0000:7E00. Assembled twice:
; with NEWER for the variant that starts BOOTMGR (the newer boot manager's
; layout) and without it for the one that starts NTLDR; each looks for its
; own loader first and for the other one after it, and names its own in
; its messages.
;
; The loader is found in the root folder's index (its root and every block
; of its allocation that the index bitmap marks used), its file record read
; through the MFT's own run list, and its unnamed data loaded at 2000:0000
; and started there with DL = the boot drive and the boot sector left at
; 0000:7C00, as those loaders expect. A compressed or encrypted loader is
; refused; so are data attributes kept in other records.
        bits 16
        cpu 386
        org 0x7C00

%include "BootIo.inc"

%define BPS      0x0B
%define SPC      0x0D
%define HIDDEN   0x1C
%define DRIVE    0x24
%define MFTLCN   0x30
%define RECCLUS  0x40
%define IDXCLUS  0x44

; Values kept below the boot sector, the stack below them.
%define CLUSTER  -4                     ; sectors per cluster
%define RECSECS  -8                     ; sectors of an MFT record
%define IDXSECS  -12                    ; sectors of an index block
%define TARGET   -14                    ; the name looked for
%define BLOCK    -18                    ; index block being read
%define BLOCKS   -22                    ; index blocks of the root folder
%define BITMAP   -24                    ; the root index's bitmap, or 0
%define SEQUENCE -26                    ; sequence number of the entry found
%define TRIES    -28                    ; names left to try
%define RUNVCN   -32                    ; first cluster of the run being read
%define SECTOR   -36                    ; the volume sector it maps to

%define LOADER   0x7E00                 ; this code, sectors 1-15 of the volume
%define MFTREC   0x1000                 ; the MFT's own record
%define FILEREC  0x2000                 ; the root folder's record, then the loader's
%define INDEX    0x3000                 ; an index block (16 KiB at most)
%define LOADSEG  0x2000
%define LOADMAX  0x7F000                ; the loader stays below the BIOS's data

%ifdef NEWER
%define OWN      "BOOTMGR"
%else
%define OWN      "NTLDR"
%endif

        jmp short Entry
        nop
        db "NTFS    "
        times 84 - ($ - $$) db 0        ; the parameter block

Entry:
        BOOT_START 0x7C00 - 48
        mov [bp + DRIVE], dl
        cmp word [bp + BPS], 512        ; the loader reads 512-byte sectors
        jne ReadError
        mov eax, [bp + HIDDEN]
        mov bx, LOADER
        mov cx, 15
.load:
        inc eax
        call ReadSector
        add bx, 512
        loop .load
        cmp dword [LOADER + 2772 - 4], 'LOAD'
        jne ReadError
        jmp Main

        READ_SECTOR DRIVE

ReadError:
        mov si, ReadText
        jmp short Fail
Missing:
        mov si, MissingText
        jmp short Fail
Compressed:
        mov si, CompressedText
Fail:
        push si
        mov si, NewLine
        call Print
        pop si
        call Print
        mov si, NewLine
        call Print
        mov si, RestartText
        call Print
.halt:
        sti
        hlt
        jmp .halt

        PRINT

ReadText:       db "A disk read error occurred", 0
MissingText:    db OWN, " is missing", 0
CompressedText: db OWN, " is compressed", 0
RestartText:    db "Press Ctrl+Alt+Del to restart"
NewLine:        db 13, 10, 0

        times 510 - ($ - $$) db 0
        dw 0xAA55

; ---- the loader code, at 0000:7E00 ----

Main:
        movzx eax, byte [bp + SPC]
        mov [bp + CLUSTER], eax
        mov al, [bp + RECCLUS]
        call BlockSectors
        cmp ax, 4096 / 512
        ja ReadError
        mov [bp + RECSECS], eax
        mov al, [bp + IDXCLUS]
        call BlockSectors
        cmp ax, 16384 / 512
        ja ReadError
        mov [bp + IDXSECS], eax

        ; The MFT's own record, straight from where the boot sector puts it.
        mov eax, [bp + MFTLCN]
        mul dword [bp + CLUSTER]
        add eax, [bp + HIDDEN]
        mov bx, MFTREC
        mov cx, [bp + RECSECS]
.mft:
        call ReadSector
        inc eax
        add bx, 512
        loop .mft
        mov bx, MFTREC
        call CheckRecord
        mov eax, 0x80
        call FindAttribute
        test byte [si + 8], 1           ; its data must be non-resident
        jz ReadError
        mov [MftData], si

        mov word [bp + TRIES], 2
        mov word [bp + TARGET], Names
Try:
        mov eax, 5                      ; the root folder
        mov bx, FILEREC
        call ReadRecord
        call SearchRoot
        jnc Load
        mov word [bp + TARGET], Names + 8
        dec word [bp + TRIES]
        jnz Try
        jmp Missing

; The entry found: EAX = its record. The record must be that file's.
Load:
        mov bx, FILEREC
        call ReadRecord
        mov ax, [bx + 0x10]
        cmp ax, [bp + SEQUENCE]
        jne Missing
        test byte [bx + 0x16], 2        ; a folder
        jnz Missing
        mov eax, 0x80
        call FindAttribute
        test word [si + 0x0C], 0x4001   ; compressed or encrypted
        jnz Compressed
        push word LOADSEG
        pop es
        test byte [si + 8], 1
        jnz .runs
        mov cx, [si + 0x10]             ; resident data
        cmp dword [si + 0x10], 4096
        jae ReadError
        add si, [si + 0x14]
        xor di, di
        rep movsb
        jmp short Start
.runs:
        mov eax, [si + 0x30]            ; the data's size
        cmp dword [si + 0x34], 0
        jne ReadError
        cmp eax, LOADMAX
        ja ReadError
        add eax, 511
        shr eax, 9
        mov cx, ax
        jcxz Start
        xor eax, eax
        xor bx, bx
.sector:
        call ReadVirtual
        inc eax
        mov dx, es
        add dx, 512 / 16
        mov es, dx
        loop .sector
Start:
        mov dl, [bp + DRIVE]
        jmp LOADSEG:0

; AL = a size in the boot sector's code (clusters, or 2^-n bytes when
; negative): EAX = the sectors it takes.
BlockSectors:
        test al, al
        js .bytes
        movzx eax, al
        mul dword [bp + CLUSTER]
        ret
.bytes:
        neg al
        mov cl, al
        mov eax, 1
        shl eax, cl
        shr eax, 9
        jz ReadError
        ret

; BX = a record or index block read whole, CX = its sectors: the update
; sequence checked and undone. ReadError when it does not match.
Fixup:
        pusha
        mov si, [bx + 4]                ; the update sequence
        mov dx, [bx + 6]
        dec dx
        cmp dx, cx
        jne ReadError
        cmp si, 512 - 66
        jae ReadError
        add si, bx
        lodsw                           ; its number
        mov di, bx
.sector:
        add di, 512
        cmp [di - 2], ax
        jne ReadError
        dec di
        dec di
        movsw                           ; the sector's own last word back
        loop .sector
        popa
        ret

; BX = a file record read whole: "FILE", fixed up, in use.
CheckRecord:
        cmp dword [bx], 'FILE'
        jne ReadError
        mov cx, [bp + RECSECS]
        call Fixup
        test byte [bx + 0x16], 1
        jz Missing
        ret

; EAX = a record number, BX = a buffer: the record read through the MFT's
; run list and checked.
ReadRecord:
        pushad
        mul dword [bp + RECSECS]
        mov cx, [bp + RECSECS]
        mov si, [MftData]
.sector:
        call ReadVirtual
        inc eax
        add bx, 512
        loop .sector
        popad
        jmp CheckRecord

; BX = a file record, EAX = an attribute type: SI = the first attribute of
; that type (for data: the unnamed one); CF set without one.
FindOptional:
        mov si, bx
        add si, [bx + 0x14]
.next:
        mov dx, [bp + RECSECS]
        shl dx, 9
        add dx, bx
        sub dx, 16
        cmp si, dx                      ; a header must fit the record
        jae .none
        cmp dword [si], 0xFFFFFFFF
        je .none
        cmp [si], eax
        jne .skip
        cmp al, 0x80
        jne .found
        cmp byte [si + 9], 0            ; the unnamed data
        je .found
.skip:
        mov dx, [si + 4]
        cmp dx, 16
        jb .none
        add si, dx
        jmp .next
.none:
        stc
        ret
.found:
        clc
        ret

; FindOptional for an attribute the loader cannot go without.
FindAttribute:
        call FindOptional
        jc Missing
        ret

; SI = a non-resident attribute, EAX = a sector of its data counted from
; its start, ES:BX = a buffer: that sector read. Every register is kept.
ReadVirtual:
        pushad
        xor edx, edx
        div dword [bp + CLUSTER]        ; EAX = the cluster, EDX = the sector in it
        push edx
        mov edi, eax                    ; the cluster wanted
        mov eax, [si + 0x10]            ; the run list's first cluster
        mov [bp + RUNVCN], eax
        add si, [si + 0x20]
        xor edx, edx                    ; the run's first cluster on the volume
.run:
        lodsb
        mov cl, al
        and cl, 15                      ; the length's bytes
        jz ReadError                    ; the end of the list, or a broken one
        mov ch, al
        shr ch, 4                       ; the offset's bytes
        call Number
        mov ebx, eax                    ; the run's length
        mov cl, ch
        test cl, cl
        jz .sparse
        call Number
        cmp cl, 4
        jae .wide
        mov ch, 4                       ; widened with its sign
        sub ch, cl
        shl ch, 3
        mov cl, ch
        shl eax, cl
        sar eax, cl
.wide:
        add edx, eax
        mov eax, edi
        sub eax, [bp + RUNVCN]
        cmp eax, ebx
        jb .inside
        add [bp + RUNVCN], ebx
        jmp .run
.sparse:
        mov eax, edi                    ; no data lies in a run without clusters
        sub eax, [bp + RUNVCN]
        cmp eax, ebx
        jb ReadError
        add [bp + RUNVCN], ebx
        jmp .run
.inside:
        add eax, edx                    ; the cluster on the volume
        mul dword [bp + CLUSTER]
        pop edx
        add eax, edx
        add eax, [bp + HIDDEN]
        mov [bp + SECTOR], eax
        popad
        push eax
        mov eax, [bp + SECTOR]
        call ReadSector
        pop eax
        ret

; CL = a count of bytes at SI: EAX = their value (the low 32 bits), SI past
; them. CH is kept.
Number:
        push cx
        movzx cx, cl
        add si, cx
        push si
        xor eax, eax
.byte:
        dec si
        shl eax, 8
        mov al, [si]
        loop .byte
        pop si
        pop cx
        ret

; The root folder's record in FILEREC: CF clear and EAX = the record of the
; file TARGET names when its index holds it.
SearchRoot:
        mov bx, FILEREC
        mov eax, 0x90
        call FindAttribute
        add si, [si + 0x14]             ; the index root
        lea di, [si + 0x10]
        call ScanNode
        jnc .found
        ; The index's bitmap, resident in the record, tells the blocks in use.
        mov word [bp + BITMAP], 0
        mov bx, FILEREC
        mov eax, 0xB0
        call FindOptional
        jc .blocks
        test byte [si + 8], 1
        jnz .blocks
        add si, [si + 0x14]
        mov [bp + BITMAP], si
.blocks:
        mov bx, FILEREC
        mov eax, 0xA0
        call FindOptional
        jc .absent
        test byte [si + 8], 1
        jz .absent
        mov eax, [si + 0x30]            ; the blocks of the allocation
        shr eax, 9
        xor edx, edx
        div dword [bp + IDXSECS]
        mov [bp + BLOCKS], eax
        xor eax, eax
.block:
        cmp eax, [bp + BLOCKS]
        jae .absent
        mov [bp + BLOCK], eax
        mov di, [bp + BITMAP]
        test di, di
        jz .read
        mov cx, ax
        and cl, 7
        shr ax, 3
        add di, ax
        mov al, [di]
        shr al, cl
        test al, 1
        jz .unused
.read:
        mov eax, [bp + BLOCK]
        push si
        call ReadIndexBlock
        pop si
        jc .unused
        mov di, INDEX + 0x18
        push si
        call ScanNode
        pop si
        jnc .found
.unused:
        mov eax, [bp + BLOCK]
        inc eax
        jmp .block
.absent:
        stc
.found:
        ret

; SI = the root folder's allocation attribute, EAX = a block: the block read
; into INDEX and fixed up; CF set when it holds no index entries.
ReadIndexBlock:
        mul dword [bp + IDXSECS]
        mov cx, [bp + IDXSECS]
        mov bx, INDEX
.sector:
        call ReadVirtual
        inc eax
        add bx, 512
        loop .sector
        mov bx, INDEX
        cmp dword [bx], 'INDX'
        jne .none
        mov cx, [bp + IDXSECS]
        call Fixup
        clc
        ret
.none:
        stc
        ret

; DI = an index node's header: CF clear and EAX = the record of the entry
; whose name is the target's. The entries are bounded by the node's size.
ScanNode:
        mov dx, di
        add dx, [di + 4]                ; the end of the entries in use
        add di, [di]                    ; the first entry
.entry:
        cmp di, dx
        jae .none
        test byte [di + 12], 2          ; the last entry holds no name
        jnz .none
        cmp word [di + 10], 0x42        ; a file name fits the key
        jb .next
        mov si, [bp + TARGET]
        movzx cx, byte [si]             ; the target's length
        inc si
        cmp [di + 0x50], cl
        jne .next
        push di
        add di, 0x52
.char:
        mov ax, [di]
        cmp ax, 0x80
        jae .differ
        cmp al, 'a'
        jb .upper
        cmp al, 'z'
        ja .upper
        sub al, 'a' - 'A'
.upper:
        cmp al, [si]
        jne .differ
        inc si
        inc di
        inc di
        loop .char
        pop di
        mov eax, [di]                   ; the file's record
        mov cx, [di + 6]
        mov [bp + SEQUENCE], cx
        clc
        ret
.differ:
        pop di
.next:
        mov ax, [di + 8]
        cmp ax, 16
        jb .none
        add di, ax
        jmp .entry
.none:
        stc
        ret

MftData: dw 0

; The names, own loader first, each with its length.
Names:
%ifdef NEWER
        db 7, "BOOTMGR"
        db 5, "NTLDR", 0, 0
%else
        db 5, "NTLDR", 0, 0
        db 7, "BOOTMGR"
%endif

        times 512 + 2772 - 4 - ($ - $$) db 0
        db "LOAD"                       ; the boot sector checks it is this code
