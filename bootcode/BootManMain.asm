; The boot manager's main code file (boot.com), loaded from sectors 2-41 to
; 0000:8000 by its MBR code with DL = the boot drive.
;
; It shows a menu and starts what the user chooses, the first entry when
; the time runs out (a timeout of 0 waits for a choice):
; - the entries of the disk's menu (sectors 60-61), each started from its
;   key sector (the entry's first sector plus its sector offset) after the
;   links of the disk's header (sectors 58-59) that name it have hidden or
;   shown the primary partitions they mark;
; - without menu entries, the system that was there: the header's start
;   sector when it names this disk (the saved MBR, sector 1, otherwise);
; - the recovery environment when the disk holds a hidden backup partition
;   (type 0xBC, primary or logical), started from that partition's boot
;   sector; the hot key of the parameter block starts it too while the
;   flag byte is set, and a header whose start mode is 1 starts it once at
;   once (the saved start mode goes back into the header first).
; A boot sector is started at 0000:7C00 with DL = the drive and DS:SI at its
; partition entry (0000:07BE), as an MBR starts one.
        bits 16
        cpu 386
        org 0x8000

%include "BootIo.inc"

%define HEADER   0xD000                 ; sectors 58-59
%define MENU     0xD400                 ; sectors 60-61
%define MBR      0xD800                 ; sector 0
%define EBR      0xDA00                 ; a logical partition's boot record
%define ITEMS    0xDC00                 ; the menu shown: 8 bytes an item
%define TITLES   0xDE00                 ; their titles, 16 bytes each
%define ENTRY    0x07BE                 ; the partition entry handed on
%define BOOT     0x7C00
%define TICKS    0x046C                 ; the BIOS's timer count
%define HEADER_MAGIC 0xFEAA7C1D
%define MENU_MAGIC   0xEE5517B9
%define MAXITEMS 25

        jmp short Start
        db "BMAN"                       ; the MBR code's check

Start:
        BOOT_START 0x7C00
        mov [Drive], dl
        xor eax, eax
        mov bx, MBR
        mov cx, 1
        call ReadRun
        jc Broken
        mov eax, 58
        mov bx, HEADER
        mov cx, 4
        call ReadRun
        jnc .records
        mov dword [HEADER], 0           ; unreadable records are no records
.records:
        call BuildItems
        ; One start of the recovery environment, asked for by start mode 1.
        cmp dword [HEADER], HEADER_MAGIC
        jne Menu
        cmp word [HEADER + 11], 1
        jne Menu
        mov al, [Recovery]
        cmp al, 0xFF
        je Menu
        mov ax, [HEADER + 13]
        mov [HEADER + 11], ax
        mov eax, 58
        mov bx, HEADER
        mov cx, 1
        call WriteRun
        mov al, [Recovery]
        jmp StartItem

Menu:
        call ShowMenu
        call Choose
        jmp StartItem

; ---- the items ----

BuildItems:
        mov byte [Count], 0
        mov byte [Recovery], 0xFF
        cmp dword [HEADER], HEADER_MAGIC
        jne .own
        cmp dword [MENU], MENU_MAGIC
        jne .own
        movzx cx, byte [MENU + 4]
        cmp cx, 23
        jbe .entries
        mov cx, 23
.entries:
        jcxz .own
        mov si, MENU + 7
        xor dh, dh
.entry:
        mov eax, [si + 20]
        add eax, [si + 24]              ; the key sector
        lea di, [si + 1]
        mov dl, [si + 16]
        call AddItem
        add si, 44
        inc dh
        loop .entry
        jmp short .recovery
.own:
        mov eax, 1                      ; the saved MBR
        cmp dword [HEADER], HEADER_MAGIC
        jne .add
        mov edx, [HEADER + 4]
        and edx, 0x7FFFFFF
        cmp edx, [HEADER + 15]
        jne .add
        mov edx, [HEADER + 19]
        test edx, edx
        jz .add
        mov eax, edx
.add:
        call SlotOf
        mov di, InstalledTitle
        mov dh, 0xFF
        call AddItem
.recovery:
        call FindRecovery
        jc .done
        mov bl, [Count]
        mov [Recovery], bl
        mov di, RecoveryTitle
        mov dh, 0xFF
        call AddItem
.done:
        ret

; EAX = the key sector, DI = a title (15 bytes at most), DL = the primary
; slot (0xFF for none), DH = the menu entry (0xFF for none).
AddItem:
        pusha
        movzx bx, byte [Count]
        cmp bx, MAXITEMS
        jae .full
        push di
        mov di, bx
        shl di, 4
        add di, TITLES
        shl bx, 3
        add bx, ITEMS
        mov [bx], eax
        mov [bx + 4], di
        mov [bx + 6], dx
        pop si
        mov cx, 15
.copy:
        lodsb
        test al, al
        jz .end
        stosb
        loop .copy
.end:
        mov byte [di], 0
        inc byte [Count]
.full:
        popa
        ret

; EAX = a sector: DL = the primary slot that starts there, else 0xFF.
SlotOf:
        mov dl, 0
        mov si, MBR + 446
.slot:
        cmp byte [si + 4], 0
        je .next
        cmp [si + 8], eax
        je .found
.next:
        add si, 16
        inc dl
        cmp dl, 4
        jb .slot
        mov dl, 0xFF
.found:
        ret

; The hidden backup partition: CF clear, EAX = its first sector, DL = its
; primary slot or 0xFF.
FindRecovery:
        mov dword [Extended], 0
        mov si, MBR + 446
        xor dl, dl
.primary:
        mov al, [si + 4]
        cmp al, 0xBC
        je .here
        call IsExtended
        jne .nextslot
        cmp dword [Extended], 0
        jne .nextslot
        mov eax, [si + 8]
        mov [Extended], eax
.nextslot:
        add si, 16
        inc dl
        cmp dl, 4
        jb .primary
        mov eax, [Extended]
        test eax, eax
        jz .none
        mov cx, 64                      ; a chain that loops ends here
.logical:
        push cx
        mov bx, EBR
        mov cx, 1
        call ReadRun
        pop cx
        jc .none
        cmp word [EBR + 510], 0xAA55
        jne .none
        cmp byte [EBR + 446 + 4], 0xBC
        jne .link
        add eax, [EBR + 446 + 8]
        mov dl, 0xFF
        clc
        ret
.link:
        mov al, [EBR + 446 + 16 + 4]
        call IsExtended
        jne .none
        mov eax, [EBR + 446 + 16 + 8]
        add eax, [Extended]
        loop .logical
.none:
        stc
        ret
.here:
        mov eax, [si + 8]
        clc
        ret

; AL = a partition type: ZF set for an extended partition.
IsExtended:
        cmp al, 0x05
        je .yes
        cmp al, 0x0F
        je .yes
        cmp al, 0x85
.yes:
        ret

; ---- the menu ----

ShowMenu:
        mov si, NewLine
        call Print
        mov si, Prompt
        cmp byte [si], 0
        jne .title
        mov si, MenuTitle
.title:
        call Print
        mov si, NewLine
        call Print
        xor bx, bx
.item:
        cmp bl, [Count]
        jae .end
        mov al, ' '
        call PutChar
        call PutChar
        mov al, bl
        add al, '1'
        cmp bl, 9
        jb .digit
        add al, 'A' - '1' - 9
.digit:
        call PutChar
        mov al, '.'
        call PutChar
        mov al, ' '
        call PutChar
        push bx
        shl bx, 3
        mov si, [bx + ITEMS + 4]
        pop bx
        call Print
        mov si, NewLine
        call Print
        inc bx
        jmp .item
.end:
        mov si, ChoiceText
        jmp Print

; AL = the item chosen.
Choose:
        mov eax, [TICKS]
        mov [Since], eax
        movzx eax, word [Timeout]
        imul eax, eax, 182
        xor edx, edx
        mov ecx, 10
        div ecx
        mov [Limit], eax
.poll:
        mov ah, 1
        int 0x16
        jnz .key
        cmp word [Timeout], 0
        je .wait
        mov eax, [TICKS]
        sub eax, [Since]
        cmp eax, [Limit]
        jae .first
.wait:
        sti
        hlt
        jmp .poll
.key:
        xor ah, ah
        int 0x16
        test byte [Flags], 1            ; the hot key of the recovery environment
        jz .choice
        cmp ah, [HotKey]
        jne .choice
        mov al, [Recovery]
        cmp al, 0xFF
        jne .done
.choice:
        cmp al, 13
        je .first
        sub al, '1'
        cmp al, 9
        jb .number
        add al, '1'
        or al, 0x20
        sub al, 'a'
        cmp al, MAXITEMS - 9
        jae .other
        add al, 9
.number:
        cmp al, [Count]
        jb .done
.other:
        mov word [Timeout], 0           ; any other key stops the count
        jmp .poll
.first:
        xor al, al
.done:
        ret

; ---- starting ----

; AL = an item.
StartItem:
        movzx bx, al
        shl bx, 3
        add bx, ITEMS
        cmp byte [bx + 7], 0xFF
        je .read
        call ApplyLinks
.read:
        mov eax, [bx]
        push bx
        mov bx, BOOT
        mov cx, 1
        call ReadRun
        pop bx
        mov si, ErrorText
        jc .fail
        mov si, MissingText
        cmp word [BOOT + 510], 0xAA55
        jne .fail
        mov di, ENTRY
        movzx si, byte [bx + 6]
        cmp si, 4
        jae .made
        shl si, 4
        add si, MBR + 446
        mov cx, 16
        rep movsb
        jmp short .go
.made:
        mov cx, 16
        xor al, al
        rep stosb
        mov byte [ENTRY], 0x80
        mov eax, [bx]
        mov [ENTRY + 8], eax
.go:
        mov si, ENTRY
        mov dl, [Drive]
        jmp 0:BOOT
.fail:
        call Print
        jmp Menu

; BX = an item of the disk's menu: the links of the header that name it
; hide or show the primary partitions they mark; the table is written back
; when that changed it.
ApplyLinks:
        pusha
        movzx si, byte [bx + 7]
        imul si, si, 44
        add si, MENU + 7
        movzx eax, byte [si + 18]
        and al, 0x1F
        shl eax, 27
        mov edx, [HEADER + 4]
        and edx, 0x7FFFFFF
        or eax, edx                     ; the link's menu identity
        mov edx, [bx]                   ; and its key sector
        mov byte [Changed], 0
        movzx cx, byte [HEADER + 8]
        cmp cx, 31
        jbe .links
        mov cx, 31
.links:
        jcxz .write
        mov di, HEADER + 32
.link:
        cmp [di], eax
        jne .next
        cmp [di + 4], edx
        jne .next
        push ax
        mov al, [di + 8]
        call ApplySlots
        pop ax
.next:
        add di, 32
        loop .link
.write:
        cmp byte [Changed], 0
        je .done
        xor eax, eax
        mov bx, MBR
        mov cx, 1
        call WriteRun
.done:
        popa
        ret

; AL = a link's primary-slot bits: per slot a keep bit and a show bit.
ApplySlots:
        pusha
        mov si, MBR + 446 + 4
        mov cx, 4
.slot:
        test al, 0x80                   ; left alone
        jnz .next
        mov ah, [si]
        mov dl, ah
        and dl, 0xEF
        call Hideable
        jne .next
        test al, 0x40
        jnz .show
        or dl, 0x10
.show:
        cmp dl, ah
        je .next
        mov [si], dl
        mov byte [Changed], 1
.next:
        shl al, 2
        add si, 16
        loop .slot
        popa
        ret

; DL = a partition type without its hidden bit: ZF set when it can be hidden.
Hideable:
        push di
        push cx
        push ax
        mov al, dl
        mov di, HideableTypes
        mov cx, HideableCount
        repne scasb
        pop ax
        pop cx
        pop di
        ret

; ---- the disk and the screen ----

; EAX = the first sector, BX = a buffer (segment 0), CX = sectors: CF set
; when a sector could not be read or written.
ReadRun:
        push word 0x4200
        jmp short Transfer
WriteRun:
        push word 0x4300
Transfer:
        pop word [Function]
        pushad
.sector:
        mov [Packet + 4], bx
        mov [Packet + 8], eax
        push eax
        mov ax, [Function]
        mov dl, [Drive]
        mov si, Packet
        int 0x13
        pop eax
        jc .done
        inc eax
        add bx, 512
        loop .sector
        clc
.done:
        popad
        ret

Broken:
        mov si, ErrorText
        call Print
.halt:
        sti
        hlt
        jmp .halt

Print:
        lodsb
        test al, al
        jz .done
        call PutChar
        jmp Print
.done:
        ret

PutChar:
        pusha
        mov ah, 0x0E
        mov bx, 0x0007
        int 0x10
        popa
        ret

Drive:          db 0x80
Count:          db 0
Recovery:       db 0xFF
Changed:        db 0
Function:       dw 0
Extended:       dd 0
Since:          dd 0
Limit:          dd 0
Packet:         db 16, 0
                dw 1
                dw 0, 0
                dq 0
HideableTypes:  db 0x01, 0x04, 0x06, 0x07, 0x0B, 0x0C, 0x0E
HideableCount   equ $ - HideableTypes

; An item's title is kept in 15 bytes (AddItem): a longer one would be cut.
%macro ITEM_TITLE 2
%strlen %%length %2
%if %%length > 15
%error %1 is longer than the 15 bytes of an item
%endif
%1: db %2, 0
%endmacro

MenuTitle:      db "Boot Manager", 0
ITEM_TITLE InstalledTitle, "Installed OS"
ITEM_TITLE RecoveryTitle, "Recovery"
ChoiceText:     db "Choose a number, Enter starts the first: ", 0
ErrorText:      db 13, 10, "Error loading operating system"
NewLine:        db 13, 10, 0
MissingText:    db 13, 10, "Missing operating system", 13, 10, 0

; The parameters the installation sets: seconds before the first entry
; starts (0: wait), the hot key (a BIOS scan code) and the flag byte that
; enables it, and the prompt shown above the entries.
                db "AlT_sIgN"
Timeout:        dw 10
HotKey:         dw 133                  ; F11
Flags:          db 0
Prompt:         times 80 db 0
                db 0                    ; the prompt's end, even at 80 bytes
