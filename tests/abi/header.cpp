// The public header compiles as strict C++17.
#include <quorvel.h>

int (*const header_check_cpp[])() = {quorvel_total_mb, quorvel_slot_count};
