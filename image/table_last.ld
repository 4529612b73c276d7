/* Places .image.table after every other loaded section, in a read-only
   segment of its own at the end of the loaded file contents. A copy of
   the program cut short in transit then loses table bytes first, never
   code or data, so the program runs and can refuse itself cleanly. */
SECTIONS
{
  . = ALIGN(CONSTANT (MAXPAGESIZE));
  .image.table : { KEEP (*(.image.table)) }
}
INSERT AFTER .bss;
