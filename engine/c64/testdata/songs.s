; A PSID tune of our own with four songs (the second one timed by CIA 1) for the song-selection
; tests. Init plays a different note per song and reports, through SID registers, state the
; machine's boot leaves behind: CIA 1 timer A, the raster line, the KERNAL's interrupt vector and
; the jiffy clock. Play counts frames and reports the raster line and CIA 1 timer A.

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
        .dbyt play
        .dbyt 4                 ; songs
        .dbyt 1                 ; start song
        .byte 0, 0, 0, 2        ; speed: song 2 CIA-timed
        text32 "Tolvar test songs"
        text32 "Tolvar"
        text32 "2026 Tolvar"
        .dbyt $0014             ; PAL, 6581
        .byte 0, 0, 0, 0

.segment "LOADADDR"
        .word $1000

.segment "CODE"
init:   tax
        lda #0
        sta frame
        lda #$0F
        sta $D418
        lda $DC04
        sta $D405
        lda $D012
        sta $D406
        lda $0314
        sta $D407
        lda $0315
        sta $D408
        lda $A2
        sta $D409
        lda freqlo,x
        sta $D400
        lda freqhi,x
        sta $D401
        lda #$11
        sta $D404
        rts

play:   inc frame
        lda frame
        sta $D402
        lda $D012
        sta $D403
        lda $DC04
        sta $D40A
        rts

frame:  .byte 0
; A4, C5, E5, A5 at 2^24 / 985248 Hz per unit.
freqlo: .byte <7493, <8911, <11226, <14986
freqhi: .byte >7493, >8911, >11226, >14986
