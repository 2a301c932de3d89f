/* An application with names of its own that the header's short names would
 * clash with: with VELLINK_NO_SHORT_NAMES it builds, and the VEL_ names carry
 * the values. Built as C, as most applications that include the header are. */
#define TIMEOUT 1000
#define DONE "done"
#define VELLINK_NO_SHORT_NAMES
#include "vellink.h"

static const int ERR_FAIL = 7;
enum { SND_CMD_LAST = 99, RCV_STATUS = 98 };

int main(void) {
    const VelPortSettings port = {VEL_COM1, VEL_BAUD_115200, VEL_BYTE_SIZE_8, VEL_PARITY_NONE,
                                  VEL_STOP_BITS_1};
    char answer[VEL_ANSWER_SIZE];
    int ok = TIMEOUT == 1000 && DONE[0] == 'd' && ERR_FAIL == 7 && SND_CMD_LAST == 99 &&
             RCV_STATUS == 98;
    ok = ok && VEL_DONE == 0 && VEL_ERR_FAIL == -1 && VEL_TIMEOUT == -14 &&
         VEL_ERR_NO_ROOM == -32769 && VEL_SND_CMD_LAST == 1 && VEL_RCV_STATUS == 10;
    ok = ok && port.BaudIndex == 4 && sizeof answer == 260 && VEL_BLOCK_DATA_MAX == 256;
    return ok ? 0 : 1;
}
