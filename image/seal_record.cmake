# cmake -DTABLE=FILE -DOUT=FILE.S -P seal_record.cmake
# Writes OUT: an assembly source that records, outside .image.table, the
# seal trailer (bytes 460..511) of the table the program is built with,
# as image_seal_record in .rodata. A table shorter than 512 bytes records
# zeros. The updater holds its table to this record: a sealed build stays
# sealed whatever later happens to the section's bytes.
file(READ "${TABLE}" hex OFFSET 460 LIMIT 52 HEX)
string(LENGTH "${hex}" length)
if(NOT length EQUAL 104)
  set(hex "")
  foreach(i RANGE 1 52)
    string(APPEND hex "00")
  endforeach()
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
