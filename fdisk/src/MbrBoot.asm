; The library's MBR loader (440 bytes at most): relocates itself to 0x0600,
; finds the single active entry of the primary table, loads that partition's
; first sector to 0x7C00 (LBA through the BIOS extensions when present, CHS
; otherwise) and jumps to it with DL = drive and DS:SI = the entry.
; Build: nasm -f bin -o MbrBoot.bin MbrBoot.asm  (bytes go into MbrBootCode.cpp)
bits 16
org 0x0600

start:
        cli
        xor     ax, ax
        mov     ss, ax
        mov     sp, 0x7C00
        mov     ds, ax
        mov     es, ax
        sti
        cld
        mov     si, 0x7C00
        mov     di, 0x0600
        mov     cx, 256
        rep movsw
        jmp     0:relocated

relocated:
        mov     [drive], dl
        mov     si, table
        xor     bx, bx
        mov     cx, 4
.scan:
        mov     al, [si]
        cmp     al, 0x80
        jne     .notactive
        test    bx, bx
        jnz     invalid
        mov     bx, si
        jmp     .next
.notactive:
        test    al, al
        jnz     invalid
.next:
        add     si, 16
        loop    .scan
        test    bx, bx
        jz      missing
        mov     bp, bx
        mov     di, 5                    ; tries
.try:
        mov     dl, [drive]
        mov     ah, 0x41
        mov     bx, 0x55AA
        int     0x13
        jc      .chs
        cmp     bx, 0xAA55
        jne     .chs
        test    cl, 1
        jz      .chs
        mov     eax, [bp + 8]
        mov     [dap_lba], eax
        mov     si, dap
        mov     ah, 0x42
        mov     dl, [drive]
        int     0x13
        jnc     .loaded
        jmp     .retry
.chs:
        mov     dh, [bp + 1]
        mov     cx, [bp + 2]
        mov     dl, [drive]
        mov     bx, 0x7C00
        mov     ax, 0x0201
        int     0x13
        jnc     .loaded
.retry:
        xor     ax, ax
        mov     dl, [drive]
        int     0x13
        dec     di
        jnz     .try
        mov     si, msg_load
        jmp     fail
.loaded:
        cmp     word [0x7DFE], 0xAA55
        jne     missing
        mov     si, bp
        mov     dl, [drive]
        jmp     0:0x7C00

invalid:
        mov     si, msg_invalid
        jmp     fail
missing:
        mov     si, msg_missing
fail:
        lodsb
        test    al, al
        jz      .halt
        mov     ah, 0x0E
        mov     bx, 7
        int     0x10
        jmp     fail
.halt:
        hlt
        jmp     .halt

dap:            db 16, 0
                dw 1
                dw 0x7C00, 0
dap_lba:        dd 0, 0
drive:          db 0x80
msg_invalid:    db "Invalid partition table", 0
msg_load:       db "Error loading operating system", 0
msg_missing:    db "Missing operating system", 0

        times 440 - ($ - $$) db 0
table   equ 0x0600 + 446
