; The boot sector left in sector 0 of the first disk while an operation
; that cannot be undone half way is in progress. It only tells the user to
; start the recovery medium, which finishes the job; the real master boot
; record waits in sector 62.
;
; Layout kept by the installer: "Kvrt" at 440 marks a pending job, the real
; partition table is copied to 446-509, the signature sits at 510.
        bits 16
        org 0x7C00

start:
        cli
        xor ax, ax
        mov ss, ax
        mov sp, 0x7C00
        mov ds, ax
        mov es, ax
        sti
        cld
        mov si, line1
        call print
        mov si, line2
        call print
        xor ah, ah              ; wait for a key
        int 0x16
        int 0x19                ; then let the firmware boot again
hang:
        hlt
        jmp hang

; Prints the zero-terminated text at ds:si through the video BIOS.
print:
        lodsb
        test al, al
        jz .done
        mov ah, 0x0E
        mov bx, 0x0007
        int 0x10
        jmp print
.done:
        ret

line1:  db "Interrupted operation: Insert the Recovery CD or", 10, 13, 0
line2:  db "other Recovery Media and reboot your PC...        ", 10, 13, 0

        times 440 - ($ - $$) db 0
        db "Kvrt"
        dw 0
        times 64 db 0           ; partition table, filled at installation
        dw 0xAA55
