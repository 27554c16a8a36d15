// The sensor-unit memory library: the type variant and serial number stored
// in the memory of the sensor unit on a serial link.
//
//   if (unitrom_init(65536, channel + 4, 0x50) >= 0) {
//     printf("%s\n", unitrom_get_front_serialnumber());
//     unitrom_free();
//   }
//
// This stand-in reads the unit of bus b (channel b - 4) from the key file
// DEVICE_ROOT/sim/unitrom/<channel>.conf, group "unit": "serial" and
// "variant" (absent: no variant), and "init-error" (a negative number that
// unitrom_init returns instead of reading). A missing file is a unit that
// does not answer (-ENODEV).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// 0 on success, negative on failure. size is the memory's size in bytes,
// address the memory's address on the bus.
int unitrom_init(int size, int bus, int address);
// Texts of the unit read by the last successful unitrom_init, valid until
// unitrom_free; the serial number is "" before that.
const char* unitrom_get_front_serialnumber(void);
const char* unitrom_get_front_type_variant(void);  // NULL when the unit has none
void unitrom_free(void);

#ifdef __cplusplus
}
#endif
