// Without VELLINK_NO_SHORT_NAMES every short name is its VEL_ name, so that
// callers written against either build unchanged.
#include "vellink.h"

// Checked while compiling: a short name that is missing or has another value stops the build, with
// nothing to run. Both names must also be constant expressions, so callers can use either in case
// labels and array sizes.
static_assert(DONE == VEL_DONE && ERR_FAIL == VEL_ERR_FAIL && ERR_FILE_OPEN == VEL_ERR_FILE_OPEN &&
                  TIMEOUT == VEL_TIMEOUT && ERR_RCV_NAK3 == VEL_ERR_RCV_NAK3 &&
                  ERR_ANSWER_WRITE == VEL_ERR_ANSWER_WRITE && ERR_WRITE == VEL_ERR_WRITE &&
                  ERR_SND_NAK3 == VEL_ERR_SND_NAK3 && ERR_FILE_WRITE == VEL_ERR_FILE_WRITE &&
                  ERR_FILE_READ == VEL_ERR_FILE_READ && ERR_FILE_CLOSE == VEL_ERR_FILE_CLOSE &&
                  ERR_OVERRUN == VEL_ERR_OVERRUN && ERR_PARITY == VEL_ERR_PARITY &&
                  ERR_FRAME == VEL_ERR_FRAME && ERR_NO_ROOM == VEL_ERR_NO_ROOM,
              "result codes");
static_assert(SND_CMD_CONTINUE == VEL_SND_CMD_CONTINUE && SND_CMD_LAST == VEL_SND_CMD_LAST &&
                  SND_CMD_QUERY == VEL_SND_CMD_QUERY && SND_CMD_NEXT == VEL_SND_CMD_NEXT &&
                  RCV_DATA_CONTINUE == VEL_RCV_DATA_CONTINUE &&
                  RCV_DATA_LAST == VEL_RCV_DATA_LAST && RCV_CMD_OK == VEL_RCV_CMD_OK &&
                  RCV_CMD_ERROR == VEL_RCV_CMD_ERROR && RCV_STATUS == VEL_RCV_STATUS,
              "block types");

// The assertions above have done their work by now; main is here so that the test links and exits
// with success.
int main() {
    return 0;
}
