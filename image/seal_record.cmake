# cmake -DTABLE=FILE -DOUT=FILE.S -P seal_record.cmake
# Writes OUT: an assembly source that records, outside .image.table, the
# seal of the table the program is built with, as image_seal_record in
# .rodata: the trailer (bytes 460..511) of a table whose bytes 460..467
# hold the seal's magic, 52 zero bytes for any other table (also one
# shorter than 512 bytes). The program is sealed exactly when the record
# is not all zeros and holds its table to it: a sealed build stays sealed
# whatever later happens to the section's bytes or to the record's. The
# rule and its reasons: "Sealed or plain" in src/table_seal.h.
set(magic "46575345414c0d0a")  # "FWSEAL\r\n", kSealMagic in table_seal.h
file(READ "${TABLE}" hex OFFSET 460 LIMIT 52 HEX)
string(LENGTH "${hex}" length)
set(distance 64)
if(length EQUAL 104)
  # Bits in which bytes 460..467 differ from the magic.
  set(distance 0)
  foreach(at RANGE 0 14 2)
    string(SUBSTRING "${hex}" ${at} 2 byte)
    string(SUBSTRING "${magic}" ${at} 2 want)
    math(EXPR x "0x${byte} ^ 0x${want}")
    while(x GREATER 0)
      math(EXPR distance "${distance} + (${x} & 1)")
      math(EXPR x "${x} >> 1")
    endwhile()
  endforeach()
endif()
if(distance GREATER 0 AND distance LESS_EQUAL 4)
  message(FATAL_ERROR "${TABLE}: bytes 460..467 are ${distance} bit(s) "
                      "off the seal's magic: a damaged sealed table")
endif()
if(NOT distance EQUAL 0)
  string(REPEAT "00" 52 hex)
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE ",$" "" bytes "${bytes}")
file(WRITE "${OUT}.new"
"/* Generated from ${TABLE} by image/seal_record.cmake. */
        .section .rodata.image_seal_record, \"a\"
        .balign 4
        .global image_seal_record
        .type image_seal_record, %object
image_seal_record:
        .byte ${bytes}
        .size image_seal_record, 52
        .section .note.GNU-stack, \"\", %progbits
")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
