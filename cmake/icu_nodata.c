/* An empty ICU data package, linked in place of ICU's data library by the
   static build: a package header whose table of contents has no entries.
   What ICU finds in no package it reports as missing; the tool asks for
   nothing that lives there. */
#include <unicode/udata.h>
#include <unicode/utypes.h>

typedef struct {
  uint16_t headerSize;
  uint8_t magic1;
  uint8_t magic2;
  UDataInfo info;
  char padding[8];
  uint32_t count;
  uint32_t reserved;
} EmptyPackage;

U_CAPI const EmptyPackage U_ICUDATA_ENTRY_POINT = {
    32, 0xda, 0x27,
    {sizeof(UDataInfo), 0, U_IS_BIG_ENDIAN, U_CHARSET_FAMILY, sizeof(UChar), 0,
     {0x43, 0x6d, 0x6e, 0x44} /* "CmnD", a common package */, {1, 0, 0, 0}, {0, 0, 0, 0}},
    {0}, 0, 0};
