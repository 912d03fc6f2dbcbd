; A PSID of our own that keeps the video chip busy, for comparing the machine's lazy and stepped
; running: raster interrupts on several lines that change colours, scrolling and the bad-line
; phase in the middle of lines, four overlapping sprites with collision interrupts, the screen
; matrix now and then on the stack page, the video bank switched, a CIA timer interrupt that
; writes to the screen, and an idle loop in between. What it sees of the chips (raster line,
; collisions, interrupt latch) goes to the SID registers.

.macro text32 s
        .byte s
        .res 32 - .strlen(s), 0
.endmacro

.segment "HEADER"
        .byte "PSID"
        .dbyt 2                 ; version
        .dbyt $7C               ; data offset
        .dbyt 0                 ; load address: the first two data bytes
        .dbyt init
        .dbyt 0                 ; no play address: the tune installs its own interrupts
        .dbyt 1                 ; songs
        .dbyt 1                 ; start song
        .byte 0, 0, 0, 0
        text32 "Tolvar busy screen"
        text32 "Tolvar"
        text32 "2026 Tolvar"
        .dbyt $0014             ; PAL, 6581
        .byte 0, 0, 0, 0

.segment "LOADADDR"
        .word $1000

.segment "CODE"
frame   = $02
phase   = $03
spot    = $04                   ; $04/$05: a screen address the CIA handler walks; $06 spare

init:   sei
        lda #$2F                ; the port's memory lines are outputs
        sta $00
        lda #$35                ; RAM under the ROMs, I/O on
        sta $01
        lda #<irq
        sta $FFFE
        lda #>irq
        sta $FFFF
        lda #<nmi
        sta $FFFA
        lda #>nmi
        sta $FFFB
        lda #0
        sta frame
        sta phase
        sta spot
        lda #$04
        sta spot+1
        ; A screen of every code and colour.
        ldx #0
fill:   txa
        sta $0400,x
        sta $0500,x
        sta $0600,x
        sta $06E8,x
        sta $D800,x
        sta $D900,x
        sta $DA00,x
        sta $DAE8,x
        inx
        bne fill
        ; Sprite data at $2000: stripes.
        ldx #62
sdata:  txa
        and #$55
        ora #$81
        sta $2000,x
        dex
        bpl sdata
        ldx #7
sptr:   lda #$80
        sta $07F8,x
        sta $00F8,x             ; pointers for the matrix at $0000 too
        dex
        bpl sptr
        ; Sprites 0-3 overlapping each other and the text.
        ldx #0
spos:   lda sprx,x
        sta $D000,x
        inx
        cpx #8
        bne spos
        lda #$0F
        sta $D015
        lda #$02
        sta $D017               ; sprite 1 twice as tall
        lda #$04
        sta $D01D               ; sprite 2 twice as wide
        lda #$08
        sta $D01C               ; sprite 3 multicolour
        lda #$01
        sta $D01B               ; sprite 0 behind the text
        lda #$1B
        sta $D011
        lda #$14
        sta $D018
        lda #$08
        sta $D016
        lda #$30
        sta $D012
        lda #$07                ; raster and both collisions
        sta $D01A
        lda #$FF
        sta $D019
        lda #$0F
        sta $D418
        lda #$03                ; the video bank lines are outputs
        sta $DD02
        cli
idle:   jmp idle

; Every other group of four frames the main program rewrites the screen and its colours
; instead of idling.
busy:   ldx #0
bloop:  inc $0400,x
        inc $0600,x
        inc $3000,x             ; character shapes the chip reads from RAM
        inc $2100,x             ; bitmap
        inc $3FFF               ; what the idle state shows
        lda $D012
        sta $D900,x
        inx
        bne bloop
        jmp idle

; Raster lines in turn: $30, $62 (mid-line changes), $A0 (bad-line phase), $F8 (frame work).
irq:    pha
        txa
        pha
        tya
        pha
        lda $DC0D               ; a CIA interrupt?
        bpl vic
        jsr walk
vic:    lda $D019
        sta $D406               ; SID sustain/release: the latch as seen
        sta $D019
        tay
        and #$06
        beq raster
        lda $D01E
        sta $D402
        lda $D01F
        sta $D403
raster: lda $D012
        sta $D400
        tya
        and #$01
        bne work
        jmp done
work:   ldx phase
        cpx #1
        beq midline
        cpx #2
        beq phased
        cpx #3
        beq endframe
        ; $30: border colour steps within the line
        inc $D020
        inc $D020
        inc $D021
        jmp next
midline:
        ldy #8
mloop:  lda $D016
        eor #$07
        sta $D016               ; X scroll flips within the line
        inc $D021
        dey
        bne mloop
        lda $D012
        sta $D401
        jmp next
phased: lda $D011               ; a bad line now and again by moving Y scroll mid-line
        clc
        adc #1
        and #$07
        sta spot+2
        lda $D011
        and #$38
        ora spot+2
        sta $D011
        jmp next
endframe:
        inc frame
        lda frame
        and #$07
        tax
        lda matrix,x            ; now and then the matrix or the characters on the stack page
        sta $D018
        lda banks,x
        sta $DD00
        lda frame               ; bitmap mode every other pair of frames
        and #$02
        asl
        asl
        asl
        asl
        ora #$1B
        sta $D011
        inc $D000               ; sprites wander
        inc $D003
        dec $D004
        lda $D000
        sta $D404
        lda frame
        and #$04
        beq nobusy
        tsx                     ; return into the busy loop
        lda #<busy
        sta $0105,x
        lda #>busy
        sta $0106,x
nobusy: ldx phase
next:   inx
        cpx #4
        bne keep
        ldx #0
keep:   stx phase
        lda lines,x
        sta $D012
done:   pla
        tay
        pla
        tax
        pla
nmi:    rti

walk:   ldy #0                  ; the CIA timer writes a stripe down the screen
        lda (spot),y
        eor #$80
        sta (spot),y
        lda spot
        clc
        adc #41
        sta spot
        bcc same
        inc spot+1
        lda spot+1
        cmp #$08
        bne same
        lda #$04
        sta spot+1
same:   lda spot
        sta $D405
        rts

lines:  .byte $30, $62, $A0, $F8
matrix: .byte $14, $1C, $04, $1D, $10, $1C, $14, $18
banks:  .byte $03, $03, $03, $02, $03, $03, $02, $03
sprx:   .byte 60, 80, 70, 90, 90, 100, 75, 120
