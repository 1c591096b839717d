/* SPDX-License-Identifier: Apache-2.0 */
/* heartbeat [PERIOD_MS [BEATS]]: prints BEATS beats (default 3), one every
 * PERIOD_MS milliseconds (default 100), then "done". */
#include <stdio.h>
#include <stdlib.h>

#include "heartbeat.h"

static unsigned argument(const char *text, const char *what)
{
    char *end;
    unsigned long value = strtoul(text, &end, 10);
    /* strtoul stops at the first character it cannot use, so "12x" leaves end at the x and is
       refused; "-5" wraps to a huge value and fails the upper bound. */
    if (*text == '\0' || *end != '\0' || value == 0 || value > 100000) {
        fprintf(stderr, "heartbeat: %s '%s' is not a number from 1 to 100000\n", what, text);
        exit(2);
    }
    return (unsigned)value;
}

int main(int argc, char **argv)
{
    unsigned period = argc > 1 ? argument(argv[1], "period") : 100;
    unsigned beats = argc > 2 ? argument(argv[2], "beats") : 3;
    struct heartbeat hb;

    kel_system_timer_init(4096);
    /* A count such as 65 passes argument() but exceeds HEARTBEAT_MAX_BEATS, so it is refused here,
       with exit status 1 instead of 2. */
    if (heartbeat_start(&hb, period, beats) != 0) {
        fprintf(stderr, "heartbeat: cannot start %u beats\n", beats);
        return 1;
    }
    heartbeat_finish(&hb);
    printf("done after %u beats\n", hb.seen);
    return 0;
}
